// The command adapter of this platform: it starts nothing, gives back every
// share it was handed and refuses with its sentence.
#include "src/governed/command_broker/command_adapter.h"

#include <gtest/gtest.h>

#include "tests/support/adapter_doubles.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace command_adapter_test {

using test_support::message;

// Hands dispatches that share a cancel flag and an account counter with the test to the adapters,
// then reads the reference counts to see who still holds a share. The platform's adapter must
// leave each count at one, through the free function and through the adapter object alike; the
// recording double stores the dispatch and so adds one owner.
constexpr const char* kUnavailable =
    "The finite diagnostic adapter is unavailable on this platform.";

// The test's own handles. Each dispatch copies both pointers, so a count of 1 means that no
// dispatch is left, and 2 that one is still stored.
struct Shares {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // Starts at the 7 that dispatch() also sets as account_generation, so the dispatch describes an
  // unchanged account.
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(7);

  CommandDispatch dispatch() const {
    CommandDispatch d;
    d.request.schema_version = 1;
    d.dispatch_deadline = 1'800'000'015;
    d.cancel = cancel;
    d.account = account;
    d.account_generation = 7;
    return d;
  }
};

TEST(CommandAdapter, ThisPlatformReleasesTheDispatchAndRefuses) {
  const Shares shares;
  EXPECT_EQ(message(run_command_adapter(shares.dispatch())), kUnavailable);
  // The temporary dispatch ends with the statement above, so a higher count would mean that the
  // adapter kept a copy.
  EXPECT_EQ(shares.cancel.use_count(), 1);
  EXPECT_EQ(shares.account.use_count(), 1);
  EXPECT_EQ(message(system_command_adapter().run(shares.dispatch())), kUnavailable);
  EXPECT_EQ(shares.cancel.use_count(), 1);
  EXPECT_EQ(shares.account.use_count(), 1);
  // Nothing it was given was read: a cancelled command gets the same answer.
  shares.cancel->store(true);
  EXPECT_EQ(message(run_command_adapter(shares.dispatch())), kUnavailable);
}

TEST(CommandAdapter, AStandInKeepsTheDispatchAndReports) {
  const Shares shares;
  CommandWorkerReport report;
  report.outcome = terminal_command_journal::Outcome::succeeded;
  report.code = "ok";
  report.exit_code = 0;
  report.output_digest = std::string(64, 'd');
  const test_support::RecordingCommandAdapter recording(report);
  const CommandAdapter& adapter = recording;
  EXPECT_EQ(adapter.run(shares.dispatch()).value(), report);
  // Stops the test on a wrong count, because the next check indexes the vector.
  ASSERT_EQ(recording.dispatches.size(), 1u);
  EXPECT_EQ(recording.dispatches[0].dispatch_deadline, 1'800'000'015u);
  // One owner is the test, the other the dispatch stored in the double.
  EXPECT_EQ(shares.cancel.use_count(), 2);
}

}  // namespace command_adapter_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
