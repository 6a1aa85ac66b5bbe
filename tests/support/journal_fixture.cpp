/*
 * Builds matching journal parts with fixed values: a binding, a runbook context, a grant made from
 * both, and the data of single events. The event makers leave the sequence number and previous
 * hash unset; chain_journal fills them in and hashes each event, turning a list into a linked
 * journal. Tests can alter a part before chaining, or alter an event afterwards and call
 * rehash_event.
 */
#include "tests/support/journal_fixture.h"

#include <utility>

namespace tessaline::test_support {

using journal::EventData;
using journal::Phase;

// The fill character tells digests apart, so distinct fields get distinct ones and a mix-up shows
// in a comparison. A fill outside 0-9 and a-f would not be hexadecimal.
std::string journal_digest(char fill) {
  return std::string(64, fill);
}

journal::Binding journal_binding() {
  return {"tenant-a",
          "workspace.1",
          "user:7",
          "11111111-1111-4111-8111-111111111111",
          "22222222-2222-4222-8222-222222222222",
          "33333333-3333-4333-8333-333333333333",
          journal_digest('a'),
          journal_digest('b'),
          journal_digest('c'),
          "grant-key-1",
          std::string(128, 'e'),
          kJournalIssuedAt,
          kJournalExpiresAt};
}

journal::RunbookContext journal_runbook_context() {
  journal::RunbookContext c;
  c.schema_version = 1;
  c.kind = "terminal_runbook_dispatch_context";
  c.proposal_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  c.source = {"11111111-2222-4333-8444-555555555555",
              1,
              journal_digest('1'),
              "plan.1",
              journal_digest('2'),
              "step:1",
              journal_digest('3'),
              0,
              journal_digest('4')};
  c.source_state_digest = journal_digest('5');
  c.conditions_digest = journal_digest('6');
  c.authority_digest = journal_digest('7');
  c.original_request_id = "44444444-4444-4444-8444-444444444444";
  c.original_request_digest = journal_digest('8');
  // Places the original request 10 before the issue time used in the binding.
  c.original_issued_at = kJournalIssuedAt - 10;
  c.device_public_hex = journal_digest('9');
  return c;
}

// Copies its fields from the two fixtures above, so grant, binding and context agree until a test
// changes one of them. The request fields come from the context's original request, not from the
// request named in the consumption events.
policy::runbook::Grant journal_runbook_grant() {
  const journal::Binding b = journal_binding();
  const journal::RunbookContext c = journal_runbook_context();
  policy::runbook::Grant g;
  g.schema_version = 1;
  g.tenant_id = b.tenant_id;
  g.workspace_id = b.workspace_id;
  g.requester_id = b.requester_id;
  g.device_id = b.device_id;
  g.grant_id = b.grant_id;
  g.nonce = b.nonce;
  g.review_digest = b.review_digest;
  g.command_digest = b.command_digest;
  g.issued_at = b.issued_at;
  g.expires_at = b.expires_at;
  g.proposal_id = c.proposal_id;
  g.session_id = c.session_id;
  g.source = c.source;
  g.source_state_digest = c.source_state_digest;
  g.conditions_digest = c.conditions_digest;
  g.authority_digest = c.authority_digest;
  g.request_id = c.original_request_id;
  g.request_digest = c.original_request_digest;
  return g;
}

namespace {

EventData event_at(Phase phase, std::uint64_t at) {
  EventData d;
  d.phase = phase;
  d.at = at;
  return d;
}

}  // namespace

EventData received_data(std::uint64_t at) {
  return event_at(Phase::received, at);
}

EventData consume_pending_data(std::uint64_t at) {
  EventData d = event_at(Phase::consume_pending, at);
  d.request_id = kJournalRequestId;
  d.request_digest = journal_digest('d');
  return d;
}

// Repeats the request id and digest of consume_pending_data, so that the two events speak of the
// same request; change them together. The deadline is a point in time, not a duration.
EventData consumed_data(std::uint64_t at, std::uint64_t deadline) {
  EventData d = event_at(Phase::consumed, at);
  d.consumption = journal::Consumption{kJournalRequestId, journal_digest('d'),
                                       kJournalConsumptionId, journal_digest('f'), deadline};
  return d;
}

EventData boundary_data(std::uint64_t at) {
  return event_at(Phase::dispatch_boundary, at);
}

EventData started_data(std::uint64_t at, std::uint32_t process_id) {
  EventData d = event_at(Phase::started, at);
  d.process_id = process_id;
  return d;
}

EventData finished_data(std::uint64_t at, journal::Outcome outcome,
                        std::optional<std::int32_t> exit_code,
                        std::optional<std::string> output_digest) {
  EventData d = event_at(Phase::finished, at);
  d.outcome = outcome;
  d.exit_code = exit_code;
  d.output_digest = std::move(output_digest);
  return d;
}

// Sequence numbers start at 1 and the first event has no previous hash. For three events the
// numbers are 1, 2, 3, and the third carries the hash of the second.
journal::State chain_journal(journal::Binding binding,
                             std::optional<journal::RunbookContext> runbook,
                             std::vector<EventData> events) {
  journal::State state{1, std::move(binding), std::move(runbook), {}};
  for (EventData& data : events) {
    data.sequence = state.events.size() + 1;
    data.previous_hash =
        state.events.empty() ? std::nullopt : std::optional(state.events.back().hash);
    // The hash is taken after the sequence and previous hash are set, since it is computed from
    // the data that holds them, and before the data is moved away. If hashing fails, the event
    // gets an empty hash and the chain goes on.
    auto hash = journal::event_data_hash(data);
    state.events.push_back({std::move(data), hash ? *hash : std::string()});
  }
  return state;
}

// Renews this event's hash alone. After a change at index 1, the event at index 2 still holds the
// old hash as its previous one, so the link stays broken unless the test updates it and rehashes
// onwards. An index past the end throws.
void rehash_event(journal::State& state, std::size_t index) {
  auto hash = journal::event_data_hash(state.events.at(index).data);
  state.events.at(index).hash = hash ? *hash : std::string();
}

// One event of each phase, one time unit apart from t to t + 5. Consumption at t + 2 sets the
// deadline to t + 12, so the finish at t + 5 falls well within it.
std::vector<EventData> six_event_life() {
  const std::uint64_t t = kJournalIssuedAt;
  return {received_data(t),
          consume_pending_data(t + 1),
          consumed_data(t + 2, t + 12),
          boundary_data(t + 3),
          started_data(t + 4),
          finished_data(t + 5, journal::Outcome::succeeded, 0, journal_digest('0'))};
}

}  // namespace tessaline::test_support
