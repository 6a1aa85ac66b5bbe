/*
 * Decides whether a journal's whole history fits one command run under its grant.
 * validate_command_journal checks the binding first, because its issue and expiry times bound the
 * events, then walks the events once from the oldest. Carried hands each step the previous event
 * and the consume request, so that check_event can compare neighbours and check_consumption can
 * match the receipt to its request. Position, hash chain and phase order are settled before an
 * event's phase content is judged, and the first failure ends the walk.
 */
#include "src/governed/journal/validation.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/identifier.h"
#include "common/uuid.h"
#include "src/governed/journal/dispatch_gate.h"

namespace tessaline::terminal_command_journal {
namespace {

// Every integer below this is exact in a double, which is how many JSON readers hold numbers.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992;
constexpr std::size_t kSignatureLength = 128;

constexpr std::string_view kContinuity = "Command journal continuity invalid.";
constexpr std::string_view kOutcomeInvalid = "Command outcome invalid.";

bool is_digest(std::string_view text) {
  return is_lower_hex_text(text, 64);
}

// A missing value fails too, so this serves members that must be present.
bool is_optional_uuid(const std::optional<std::string>& text) {
  return text && uuid::is_canonical_uuid(*text);
}

// What the walk carries from one event to the next.
struct Carried {
  // The pointers refer into the journal under validation, which must stay unchanged during the
  // walk.
  const Event* previous = nullptr;  // none before the first
  std::uint64_t at = 0;             // the binding's issue time before the first
  const std::string* request_id = nullptr;
  const std::string* request_digest = nullptr;
};

// The longest path is received, consume_pending, consumed, dispatch_boundary, started, finished:
// six events, as many as kMaxJournalEvents admits. The shortest finished one is received,
// consume_pending, finished as unknown.
bool transition_allowed(const Event* previous, const EventData& data) {
  const bool unknown_finish = data.phase == Phase::finished && data.outcome == Outcome::unknown;
  if (previous == nullptr) return data.phase == Phase::received;
  switch (previous->data.phase) {
    case Phase::received:
      return data.phase == Phase::consume_pending;
    case Phase::consume_pending:
      return data.phase == Phase::consumed || unknown_finish;
    case Phase::consumed:
      return data.phase == Phase::dispatch_boundary || unknown_finish;
    case Phase::dispatch_boundary:
      // A finish may skip started here with any outcome, but check_finish refuses succeeded
      // without it.
      return data.phase == Phase::started || data.phase == Phase::finished;
    case Phase::started:
      return data.phase == Phase::finished;
    case Phase::finished:
      return false;
  }
  return false;
}

Result<void> check_consume_request(const EventData& data, const Binding& binding,
                                   Carried& carried) {
  if (!is_optional_uuid(data.request_id) || !data.request_digest ||
      !is_digest(*data.request_digest))
    return fail("Command consumption request invalid.");
  // The expiry is exclusive: a grant that expires at 1300 takes a request at 1299 but not at 1300.
  if (data.at >= binding.expires_at) return fail("Expired command consumption request.");
  carried.request_id = &*data.request_id;
  carried.request_digest = &*data.request_digest;
  return {};
}

// The deadline must lie after the event and within both the window and the grant. For a receipt at
// 1000 under a grant expiring at 1010, the limits are 1015 and 1010, so deadlines from 1001 to
// 1010 pass.
Result<void> check_consumption(const EventData& data, const Binding& binding,
                               const Carried& carried) {
  if (!data.consumption) return fail("Command consumption receipt missing.");
  const Consumption& c = *data.consumption;
  // The sum saturates, so a time near the top cannot wrap into a small bound.
  const std::uint64_t window_end =
      data.at > std::numeric_limits<std::uint64_t>::max() - kMaxDispatchWindow
          ? std::numeric_limits<std::uint64_t>::max()
          : data.at + kMaxDispatchWindow;
  // The null test comes first; check_consume_request sets both pointers together, so it covers
  // both dereferences.
  const bool sound = carried.request_id != nullptr && c.request_id == *carried.request_id &&
                     c.request_digest == *carried.request_digest &&
                     uuid::is_canonical_uuid(c.consumption_id) && is_digest(c.receipt_digest) &&
                     data.at < c.dispatch_deadline &&
                     c.dispatch_deadline <= std::min(window_end, binding.expires_at);
  if (!sound) return fail("Command consumption receipt invalid.");
  return {};
}

Result<void> check_finish(const EventData& data, const Event* previous) {
  if (!data.outcome) return fail("Command outcome missing.");
  if (data.output_digest && !is_digest(*data.output_digest))
    return fail(std::string(kOutcomeInvalid));
  if (*data.outcome == Outcome::unknown && (data.exit_code || data.output_digest))
    return fail(std::string(kOutcomeInvalid));
  // An absent exit code compares unequal to 0, so success needs an explicit 0 after a started
  // event.
  if (*data.outcome == Outcome::succeeded &&
      (previous == nullptr || previous->data.phase != Phase::started || data.exit_code != 0))
    return fail(std::string(kOutcomeInvalid));
  return {};
}

Result<void> check_phase_content(const EventData& data, const Binding& binding, Carried& carried) {
  switch (data.phase) {
    case Phase::consume_pending:
      return check_consume_request(data, binding, carried);
    case Phase::consumed:
      return check_consumption(data, binding, carried);
    case Phase::started:
      if (!data.process_id || *data.process_id == 0)
        return fail("Command process identity invalid.");
      return {};
    case Phase::finished:
      return check_finish(data, carried.previous);
    case Phase::received:
    case Phase::dispatch_boundary:
      return {};
  }
  return {};
}

// Each optional member holds a value only in the one phase that carries it.
bool metadata_in_place(const EventData& data) {
  // Judges only values that are present; whether a phase has the ones it needs is for
  // check_phase_content.
  const auto only_in = [&](bool has_value, Phase phase) {
    return !has_value || data.phase == phase;
  };
  return only_in(data.request_id.has_value(), Phase::consume_pending) &&
         only_in(data.request_digest.has_value(), Phase::consume_pending) &&
         only_in(data.consumption.has_value(), Phase::consumed) &&
         only_in(data.process_id.has_value(), Phase::started) &&
         only_in(data.outcome.has_value(), Phase::finished) &&
         only_in(data.exit_code.has_value(), Phase::finished) &&
         only_in(data.output_digest.has_value(), Phase::finished);
}

Result<void> check_event(const Event& event, std::uint64_t position, const State& journal,
                         Carried& carried) {
  const EventData& data = event.data;
  if (data.sequence != position) return fail(std::string(kContinuity));
  // The first event must have no previous hash; for later ones a missing hash compares unequal and
  // fails.
  const bool chained = carried.previous == nullptr ? !data.previous_hash.has_value()
                                                   : data.previous_hash == carried.previous->hash;
  if (!chained) return fail(std::string(kContinuity));
  // Equal times pass; the first event is measured against the grant's issue time.
  if (data.at < carried.at || (journal.runbook && data.at >= kTwoTo53))
    return fail(std::string(kContinuity));
  if (TRY(event_data_hash(data)) != event.hash) return fail(std::string(kContinuity));
  // Runs before the content checks, so the dispatch test below can rely on a previous event whose
  // receipt was already checked.
  if (!transition_allowed(carried.previous, data))
    return fail("Command journal transition invalid.");
  TRY(check_phase_content(data, journal.binding, carried));
  if (!metadata_in_place(data)) return fail("Unexpected command journal metadata.");
  // The transition table puts a consumed event right before a dispatch.
  if (data.phase == Phase::dispatch_boundary &&
      data.at >= carried.previous->data.consumption->dispatch_deadline)
    return fail("Command dispatch authority expired.");
  return {};
}

}  // namespace

Result<void> validate_journal_binding(const Binding& binding) {
  // The order of the two times is tested before the subtraction, which would otherwise wrap around
  // for unsigned values. A grant from 1000 to 1300 passes; one from 1000 to 1301 lives too long.
  const bool sound =
      is_terminal_identifier(binding.tenant_id) && is_terminal_identifier(binding.workspace_id) &&
      is_terminal_identifier(binding.requester_id) &&
      is_terminal_identifier(binding.issuer_key_id) && uuid::is_canonical_uuid(binding.device_id) &&
      uuid::is_canonical_uuid(binding.grant_id) && uuid::is_canonical_uuid(binding.nonce) &&
      is_digest(binding.grant_digest) && is_digest(binding.review_digest) &&
      is_digest(binding.command_digest) &&
      is_lower_hex_text(binding.grant_signature, kSignatureLength) &&
      binding.issued_at < binding.expires_at &&
      binding.expires_at - binding.issued_at <= kMaxGrantLifetime;
  if (!sound) return fail("Command journal binding invalid.");
  return {};
}

Result<void> validate_command_journal(const State& journal) {
  TRY(validate_journal_binding(journal.binding));
  if (journal.runbook) {
    TRY(check_runbook_journal_source(*journal.runbook, journal.binding.issued_at,
                                     journal.binding.expires_at));
  }
  if (journal.schema_version != 1 || journal.events.empty() ||
      journal.events.size() > kMaxJournalEvents)
    return fail("Command journal invalid.");
  Carried carried{.at = journal.binding.issued_at};
  for (std::size_t i = 0; i < journal.events.size(); ++i) {
    const Event& event = journal.events[i];
    TRY(check_event(event, i + 1, journal, carried));
    // Advanced only after the event passed, so each step builds on a checked one.
    carried.previous = &event;
    carried.at = event.data.at;
  }
  return {};
}

}  // namespace tessaline::terminal_command_journal
