// The dispatch worker's gate before the runbook adapter and this platform's
// adapter, on a consumed dispatch of a real grant.
#include "src/governed/dispatch/dispatch_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_dispatch {
namespace {
namespace dispatch_worker_test {

using terminal_command_journal::Phase;
using test_support::message;

// Calls consume_runbook_dispatch on a dispatch that is already consumed and watches what reaches
// the adapter. The fixture opens the dispatch, consumes it for a token, and supplies a cancel
// flag, an account counter, a settable clock and a recording adapter. Tests change one of these
// and then compare the message, the adapter's list of dispatches and the last journal phase.
constexpr const char* kRefusal =
    "Runbook consumption requires the original device proof, exact current grant and durable "
    "native journal.";

struct ConsumedDispatch : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  RunbookDispatch dispatch =
      test_support::open_runbook_test_dispatch(fixture, temp.path() / "grant");
  // Consuming changes the dispatch and yields the token, so this member has to come after dispatch
  // and before any use of the worker.
  RunbookDispatchToken token = test_support::consume_runbook_test_dispatch(fixture, dispatch);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The counter starts at the 7 that consume passes as the expected value. Storing another number
  // makes the two disagree.
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  test_support::SettableClock clock{test_support::kRunbookPreparedAt};
  test_support::JournalingRunbookAdapter adapter{fixture.succeeded_report(),
                                                 test_support::kRunbookPreparedAt};
  test_support::KeepingProcessProofRetention retention;

  // Dispatch and token are reused on every call, so a test can try several refusals in a row and
  // see the journal's phase in between.
  std::string consume(const RunbookDispatchAdapter& with) {
    return message(consume_runbook_dispatch(dispatch, token,
                                            {fixture.key, test_support::kRunbookOperationId, cancel,
                                             account, 7, clock, with, retention}));
  }
  std::string consume() { return consume(adapter); }
  Phase last_phase() const { return dispatch.journal.state.events.back().data.phase; }
};

using RunbookConsumptionFlowWorker = ConsumedDispatch;

TEST_F(RunbookConsumptionFlowWorker, HandsTheAuthorisedRequestToTheAdapter) {
  EXPECT_EQ(consume(), "ok");
  ASSERT_EQ(adapter.dispatches.size(), 1u);
  EXPECT_EQ(adapter.dispatches[0].request, fixture.operation);
  EXPECT_EQ(adapter.dispatches[0].dispatch_deadline, test_support::kRunbookDeadline);
  // Comparing the shared pointers shows that the adapter holds the very same flag, so a cancel set
  // later is visible to it.
  EXPECT_EQ(adapter.dispatches[0].cancel, cancel);
  EXPECT_EQ(last_phase(), Phase::finished);
  // Three events exist before the call: received, consume_pending and consumed. The run adds three
  // more, the last being finished.
  EXPECT_EQ(dispatch.journal.state.events.size(), 6u);
}

TEST_F(RunbookConsumptionFlowWorker, ThisPlatformsAdapterStartsNothing) {
  EXPECT_EQ(consume(system_runbook_dispatch_adapter()),
            "The finite diagnostic adapter is unavailable on this platform.");
  // The journal stays at consumed, so a refusal by the adapter leaves no trace of a started
  // command.
  EXPECT_EQ(last_phase(), Phase::consumed);
}

TEST_F(RunbookConsumptionFlowWorker, TheGateBeforeTheAdapter) {
  // Flag and clock are put back before the account changes, so each refusal has a single cause. A
  // clock at the deadline reads like a cancel, while one second before the prepared time gets the
  // general refusal.
  cancel->store(true);
  EXPECT_EQ(consume(), kDispatchCancelledOrChanged);
  cancel->store(false);
  clock.seconds = test_support::kRunbookDeadline;
  EXPECT_EQ(consume(), kDispatchCancelledOrChanged);
  clock.seconds = test_support::kRunbookPreparedAt - 1;
  EXPECT_EQ(consume(), kRefusal);
  clock.seconds = test_support::kRunbookPreparedAt;
  account->store(8);
  EXPECT_EQ(consume(), "The original source process observation is unavailable.");
  // One check after the four calls is enough, since the adapter would have kept any dispatch
  // handed to it.
  EXPECT_TRUE(adapter.dispatches.empty());
  EXPECT_EQ(last_phase(), Phase::consumed);
}

TEST_F(RunbookConsumptionFlowWorker, AJournalPastConsumedIsRefused) {
  // Appending the boundary event directly moves the journal on while token, clock and account stay
  // valid. The phase alone must then stop the call, which keeps one consumption from being
  // dispatched twice.
  terminal_command_journal::EventData boundary;
  boundary.phase = Phase::dispatch_boundary;
  boundary.at = test_support::kRunbookPreparedAt;
  ASSERT_EQ(
      message(terminal_command_journal::append_command_journal_event(dispatch.journal, boundary)),
      "ok");
  EXPECT_EQ(consume(), kRefusal);
  EXPECT_TRUE(adapter.dispatches.empty());
}

}  // namespace dispatch_worker_test
}  // namespace
}  // namespace tessaline::terminal_runbook_dispatch
