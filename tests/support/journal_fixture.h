// Sound command journals for tests: a binding and a runbook part that pass
// every rule, the event data of each phase, and the chaining that gives
// each event its sequence, previous hash and hash, so a test changes one
// thing and sees the one rule it breaks.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/governed/journal/records.h"
#include "terminal-policy/src/records/grant.h"

namespace tessaline::test_support {

namespace journal = terminal_command_journal;

inline constexpr std::uint64_t kJournalIssuedAt = 1'800'000'000;
inline constexpr std::uint64_t kJournalExpiresAt = kJournalIssuedAt + 300;
inline const std::string kJournalRequestId = "5b1c9a1e-0c2d-4e6f-8a9b-0c1d2e3f4a5b";
inline const std::string kJournalConsumptionId = "9d4e3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b";

std::string journal_digest(char fill);

journal::Binding journal_binding();
// Issued 10 seconds before the binding.
journal::RunbookContext journal_runbook_context();

// The runbook grant that binding and runbook part were made under (its
// digest journal_digest('a'), its envelope's key "grant-key-1" and
// signature 128 'e's).
policy::runbook::Grant journal_runbook_grant();

journal::EventData received_data(std::uint64_t at = kJournalIssuedAt);
journal::EventData consume_pending_data(std::uint64_t at);
// Its request matches consume_pending_data's.
journal::EventData consumed_data(std::uint64_t at, std::uint64_t deadline);
journal::EventData boundary_data(std::uint64_t at);
journal::EventData started_data(std::uint64_t at, std::uint32_t process_id = 4242);
journal::EventData finished_data(std::uint64_t at, journal::Outcome outcome,
                                 std::optional<std::int32_t> exit_code = std::nullopt,
                                 std::optional<std::string> output_digest = std::nullopt);

// Numbers, links and hashes the events in order.
journal::State chain_journal(journal::Binding binding,
                             std::optional<journal::RunbookContext> runbook,
                             std::vector<journal::EventData> events);
// Hashes event `index` again, as it now stands, leaving the others as they are.
void rehash_event(journal::State& state, std::size_t index);

// The whole life of a command that succeeded, one second per phase after
// the issue: received, consume_pending, consumed (deadline +10),
// dispatch_boundary, started, finished "succeeded" with exit code 0.
std::vector<journal::EventData> six_event_life();

}  // namespace tessaline::test_support
