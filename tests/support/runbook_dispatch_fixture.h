// One runbook step command from its grant to its device-signed outcome,
// with real keys and the platform doubles: a device key, the grant request
// it signed (the original proof), the runbook grant whose request digest
// is that request's and its packet, the operation request that prints
// "VAREX_REVIEW_OK", a dispatch opened in a directory of its own, its
// consume request and consumption, and the run through the dispatch
// worker that yields the six-event journal and its process proof.
//
// Not thread-safe: one test drives a fixture from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/dispatch/consumption.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/proofs/grant_views.h"
#include "src/governed/proofs/history.h"
#include "src/governed/proofs/report.h"
#include "src/governed/runbook/records.h"
#include "src/terminal_identity/device_key.h"
#include "terminal-policy/src/runbook_grant.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::test_support {

// The whole seconds it is set to.
class SettableClock final : public Clock {
 public:
  explicit SettableClock(std::uint64_t at) : seconds(at) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
  }
  std::uint64_t seconds;
};

// The times of the run, one second apart after the grant's issue t:
// received t, consume_pending t+1, consumed t+2 (deadline t+12),
// dispatch_boundary, started and finished at t+3, prepared at t+3.
inline constexpr std::uint64_t kRunbookAt = kJournalIssuedAt;
inline constexpr std::uint64_t kRunbookDeadline = kRunbookAt + 12;
inline constexpr std::uint64_t kRunbookPreparedAt = kRunbookAt + 3;
inline const std::string kRunbookOperationId = "6a1f8e0c-3b5d-4c7e-9f2a-1d3c5e7f9a0b";
inline const std::string kRunbookLiteral = "VAREX_REVIEW_OK";

struct RunbookGrantFixture {
  // `adjust` changes the grant before anything is derived from it (its
  // request, the request's held-back terms, the scope), so a test can bind
  // the run to a command review of its own.
  explicit RunbookGrantFixture(std::function<void(policy::runbook::Grant&)> adjust = {});

  terminal_identity::DeviceKey key;
  std::string device_hex;
  terminal_runbook::GrantRequest grant_request;  // issued at t-10
  Json original_proof;                           // {request, signature}
  policy::VerifiedRunbookGrant verified;
  // The broker's authorization the grant answers.
  terminal_runbook_authorization::VerifiedGrantRequest authorization;
  policy::boundary::Request operation;
  policy::Scope scope{"tenant-a", "workspace.1"};

  terminal_runbook_broker::RunbookGrantView grant_view() const;
  Json grant_packet_value() const;
  // The nine-member grant request view of the grant with this proof.
  Json grant_request_view() const;
  // The adapter's report of a succeeded run that printed the literal.
  terminal_command_broker::CommandWorkerReport succeeded_report() const;
};

// The verified consumption of `signed_request` (issued t+2, deadline t+12).
policy::VerifiedRunbookConsumption runbook_consumption(
    const RunbookGrantFixture& fixture,
    const terminal_runbook_dispatch::SignedConsumeRequest& signed_request);

// A dispatch of the fixture's grant opened in `directory` (received at t).
terminal_runbook_dispatch::RunbookDispatch open_runbook_test_dispatch(
    const RunbookGrantFixture& fixture, const std::filesystem::path& directory);

// Consume request at t+1, consumption at t+2, window checked at t+3.
terminal_runbook_dispatch::RunbookDispatchToken consume_runbook_test_dispatch(
    const RunbookGrantFixture& fixture, terminal_runbook_dispatch::RunbookDispatch& dispatch);

// A run through the dispatch worker with the journaling adapter and the
// keeping retention.
struct RunbookRun {
  terminal_runbook_dispatch::RunbookDispatch dispatch;
  terminal_runbook_dispatch::RunbookDispatchToken token;
  terminal_runbook_outcome::ProcessOutcome outcome;

  terminal_runbook_process_history::RetainedProcessRecord record() const;
};
RunbookRun run_runbook_test_dispatch(const RunbookGrantFixture& fixture,
                                     const std::filesystem::path& directory);

// {receipt, digest} of the run as the hosted API would have received it at
// `received_at` (default: the finish).
Json process_outcome_receipt(const RunbookGrantFixture& fixture, const RunbookRun& run,
                             std::uint64_t received_at = kRunbookPreparedAt);
// Writes the digest of `packet["receipt"]` as its digest again.
void redigest_receipt(Json& packet);

}  // namespace tessaline::test_support
