/*
 * Rebuilds a batch run's state from its journal and decides whether one more action may be
 * applied. The replay creates the state from the binding and the first event, then walks the
 * events in order, checking the chain and hash of each before applying its action and comparing
 * the resulting snapshot's digest. Each action passes through one dispatcher, which adds checks on
 * repeats, identity and pending requests where the action needs them and leaves the rest to the
 * policy library. State and pending requests live together in the replay, and both are changed in
 * place.
 */
#include "src/governed/batch_controller/replay.h"

#include <type_traits>
#include <utility>

#include "common/uuid.h"
#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch_controller {
namespace {

// Exclusive bound: 9007199254740991 is the last event time accepted.
constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53

constexpr std::string_view kRequestRepeated =
    "Batch grant request cannot be repeated or retargeted.";
constexpr std::string_view kClaimMismatch =
    "Batch grant does not match its durable original request.";
constexpr std::string_view kContinuityInvalid = "Batch journal continuity invalid.";

// Drops the value and the library's own error, so a refusal by the policy library reads the same
// whichever rule caused it.
template <class T>
Result<void> denied_unless(const Result<T>& applied) {
  if (!applied) return fail(std::string(kBatchTransitionDenied));
  return {};
}

// Covers `pending` as well as `targets`, because the replay sizes both to the same length.
bool within(const BatchReplay& replay, std::uint64_t index) {
  return index < replay.state.targets.size();
}

// Accepts a request only for the target at the head of the dispatchable list. With dispatchable
// targets 2 and 3, index 2 can begin and index 3 is refused.
Result<void> begin_grant(BatchReplay& replay, const action::BeginGrant& begin, std::uint64_t at) {
  if (!uuid::is_canonical_uuid(begin.request_id) || !policy::is_hex_digest_64(begin.request_digest))
    return fail(std::string(kRequestRepeated));
  auto dispatchable = policy::select_dispatchable_batch_targets(replay.state, at);
  if (!dispatchable) return fail("Batch clock invalid.");
  const bool first_candidate = !dispatchable->empty() && dispatchable->front() == begin.index;
  // The order matters: the range check must come before `pending` is indexed. A target that
  // already holds a request is refused even if the new request is identical.
  if (!first_candidate || !within(replay, begin.index) || replay.pending[begin.index])
    return fail(std::string(kRequestRepeated));
  // A request id is unique across the whole run, so one used for target 0 cannot be used again for
  // target 1.
  for (const auto& pending : replay.pending)
    if (pending && pending->request_id == begin.request_id)
      return fail(std::string(kRequestRepeated));
  replay.pending[begin.index] = PendingGrantRequest{begin.request_id, begin.request_digest};
  return {};
}

// An empty entry never equals a request, so a claim without an earlier begin_grant fails the same
// comparison as one with a different id or digest. The entry stays filled after the claim, which
// keeps the target from beginning again.
Result<void> claim(BatchReplay& replay, const action::Claim& claim, std::uint64_t at) {
  if (!within(replay, claim.index) ||
      replay.pending[claim.index] != PendingGrantRequest{claim.request_id, claim.request_digest})
    return fail(std::string(kClaimMismatch));
  return denied_unless(
      policy::bind_batch_target_grant(replay.state, claim.index, claim.binding, at));
}

// Finds the target by a linear search for the report's id; reaching the end of the plan means the
// id is not part of this batch.
Result<void> finish(BatchReplay& replay, const action::Finish& finish, std::uint64_t at) {
  const policy::batch::TargetReport& report = finish.report;
  const auto& plan_targets = replay.state.plan.targets;
  std::size_t index = 0;
  while (index < plan_targets.size() && plan_targets[index].target_id != report.target_id) ++index;
  if (index == plan_targets.size()) return fail("Batch report identity invalid.");
  // An unknown outcome must come without evidence: unknown with exit code 0 is refused, while
  // unknown with neither exit code nor output digest passes this check.
  const bool inferred = report.outcome == policy::batch::Outcome::unknown &&
                        (report.exit_code.has_value() || report.output_digest.has_value());
  if (replay.state.targets[index].report || inferred)
    return fail("Batch outcome cannot be replaced or inferred.");
  return denied_unless(policy::record_batch_report(replay.state, report, at));
}

// The field checks of the actions that record one fact of a target once.
Result<void> once(const BatchReplay& replay, std::uint64_t index,
                  bool (*already)(const policy::batch::TargetState&), std::string_view refusal) {
  // The range check runs first, so `already` is only called on an existing target. An index
  // outside the plan gets the same sentence as a repeat.
  if (!within(replay, index) || already(replay.state.targets[index]))
    return fail(std::string(refusal));
  return {};
}

}  // namespace

// Visits the action and picks its rule at compile time. Checks made here come before the policy
// call, so their specific sentences win over the general denial.
Result<void> check_batch_transition(BatchReplay& replay, const Action& action, std::uint64_t at) {
  policy::BatchState& state = replay.state;
  return std::visit(
      [&](const auto& body) -> Result<void> {
        using A = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<A, action::Created>) {
          // The first event is handled by the replay itself and does not come through here, so a
          // created action that does is a second one.
          return fail("Duplicate batch journal initialization.");
        } else if constexpr (std::is_same_v<A, action::Observe>) {
          // The list of targets is discarded; what counts is whether the library accepts the time
          // for this state.
          return denied_unless(policy::select_dispatchable_batch_targets(state, at));
        } else if constexpr (std::is_same_v<A, action::BeginGrant>) {
          return begin_grant(replay, body, at);
        } else if constexpr (std::is_same_v<A, action::Claim>) {
          return claim(replay, body, at);
        } else if constexpr (std::is_same_v<A, action::Consumed>) {
          TRY(once(
              replay, body.index,
              [](const policy::batch::TargetState& t) { return t.consumption_id.has_value(); },
              "A batch consumption cannot be repeated."));
          return denied_unless(
              policy::record_batch_consumption(state, body.index, body.binding, at));
        } else if constexpr (std::is_same_v<A, action::Boundary>) {
          TRY(once(
              replay, body.index,
              [](const policy::batch::TargetState& t) {
                return t.dispatch_boundary_at.has_value();
              },
              "A batch dispatch boundary cannot be repeated."));
          return denied_unless(policy::record_batch_dispatch(state, body.index, body.grant_id, at));
        } else if constexpr (std::is_same_v<A, action::Started>) {
          constexpr std::string_view kInvented =
              "Batch process observation cannot be repeated or invented.";
          // Zero is refused before the index is looked at, as it names no observed process.
          if (body.process_id == 0) return fail(std::string(kInvented));
          TRY(once(
              replay, body.index,
              [](const policy::batch::TargetState& t) { return t.started_at.has_value(); },
              kInvented));
          // The process id is kept by the journal alone.
          return denied_unless(
              policy::record_batch_target_started(state, body.index, body.grant_id, at));
        } else if constexpr (std::is_same_v<A, action::Finish>) {
          return finish(replay, body, at);
        } else if constexpr (std::is_same_v<A, action::AuthorityDenied>) {
          return denied_unless(policy::record_batch_authority_denied(state, body.index, at));
        } else if constexpr (std::is_same_v<A, action::Uncertain>) {
          return denied_unless(policy::mark_batch_target_uncertain(state, body.index, at));
        } else if constexpr (std::is_same_v<A, action::Pause>) {
          return denied_unless(policy::pause_batch(state, at));
        } else if constexpr (std::is_same_v<A, action::Resume>) {
          return denied_unless(policy::resume_batch(state, at));
        } else {
          // Keeps the chain of branches complete: a new alternative in Action without its own
          // branch lands here and stops the build.
          static_assert(std::is_same_v<A, action::Cancel>);
          return denied_unless(policy::stop_batch(state, at));
        }
      },
      action);
}

Result<BatchReplay> replay_batch_journal(const State& journal) {
  // The empty check also protects the call to front() below.
  if (journal.schema_version != 1 || journal.events.empty() ||
      journal.events.size() > kMaxBatchJournalEvents)
    return fail("Batch journal schema or capacity invalid.");
  const EventData& first = journal.events.front().data;
  const std::uint64_t created_at = journal.binding.record.created_at;
  if (!std::holds_alternative<action::Created>(first.action) || first.at < created_at)
    return fail("Batch journal initialization invalid.");
  // The state starts at the first event's time, which may be later than the record's creation but
  // not earlier.
  auto state = policy::create_batch_state(journal.binding.record.request.plan,
                                          journal.binding.review_digest, first.at);
  if (!state) return fail("Batch journal binding invalid.");
  BatchReplay replay{std::move(*state), {}};
  replay.pending.resize(replay.state.targets.size());

  // Points into the journal, which outlives the loop; null marks the first event.
  const std::string* expected_hash = nullptr;
  std::uint64_t previous_at = first.at;
  for (std::size_t position = 0; position < journal.events.size(); ++position) {
    const Event& event = journal.events[position];
    const EventData& data = event.data;
    // The first event must have no previous hash. For later ones an absent hash compares unequal,
    // so leaving it out breaks the chain too.
    const bool chained = expected_hash == nullptr ? !data.previous_hash.has_value()
                                                  : data.previous_hash == *expected_hash;
    // Sequence numbers start at 1, so the event at position 2 must carry 3. Equal times are
    // allowed for neighbouring events; only a step backwards is refused.
    if (data.sequence != position + 1 || !chained || data.at < previous_at || data.at >= kTimeLimit)
      return fail(std::string(kContinuityInvalid));
    const auto hash = canonical_digest_batch_event(data);
    if (!hash) return fail("Batch journal encoding invalid.");
    // The digest covers `previous_hash`, so changing an early event changes its hash and no longer
    // fits the link held by its successor.
    if (*hash != event.hash) return fail(std::string(kContinuityInvalid));
    // The first event's action is already applied by creating the state, yet its snapshot digest
    // is still compared below.
    if (position > 0) TRY(check_batch_transition(replay, data.action, data.at));
    // Must follow the transition, since the recorded digest describes the state after the action.
    const auto snapshot = records::canonical_digest_of(policy::snapshot_batch_state(replay.state));
    if (!snapshot) return fail("Batch snapshot invalid.");
    if (*snapshot != data.snapshot_digest)
      return fail("Batch journal snapshot differs from its transitions.");
    expected_hash = &event.hash;
    previous_at = data.at;
  }
  return replay;
}

// With requests pending for targets 0 and 1 but not 2, and a grant bound only to target 0, the
// flags are false, true, false. The bounds test precedes the snapshot access, so a shorter
// snapshot yields false for the surplus entries.
std::vector<bool> map_batch_controller_entries(
    std::span<const std::optional<PendingGrantRequest>> pending,
    const policy::batch::Snapshot& snapshot) {
  std::vector<bool> flags;
  flags.reserve(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    flags.push_back(pending[k].has_value() && k < snapshot.targets.size() &&
                    !snapshot.targets[k].grant_id.has_value());
  }
  return flags;
}

}  // namespace tessaline::terminal_batch_controller
