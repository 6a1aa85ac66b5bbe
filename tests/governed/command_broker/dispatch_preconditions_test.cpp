// The gates of a governed dispatch: the build's command signing roots, the
// cancel, closing and account checks, and the execution result that never
// claims success without a worker report.
#include "src/governed/command_broker/dispatch_preconditions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/governed/batch_controller/controller.h"
#include "src/governed/command_broker/execution_reply.h"
#include "tests/support/batch_journal.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace dispatch_preconditions_test {

// Calls the checks that stand before a dispatch one by one, outside the whole flow. The signing
// roots are read from literal texts; the cancel gate looks at a flag, the broker's closing state
// and an account generation marked earlier; the clock gate adds the state of a batch target. The
// last test turns a present or absent worker report into an execution result. roots_with writes a
// JSON object with the given number of distinct keys, key-0 upwards, each with a 64-character
// value, so that both sides of the limit of 32 can be tried.
std::string roots_with(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    // The comma goes before each member but the first, so one member gives no comma and zero
    // members give {}.
    if (i > 0) text += ",";
    text += "\"key-" + std::to_string(i) + "\":\"" + std::string(64, 'a') + "\"";
  }
  return text + "}";
}

TEST(DispatchPreconditions, CommandSigningRoots) {
  struct Case {
    std::string setting;
    std::string_view refusal;  // empty: accepted
  };
  // There are two kinds of refusal. A readable map with no member or with more than 32 counts as
  // absent, while text that is not one object of string values counts as unreadable, as with the
  // array, the number value and the stray x after the closing brace.
  const Case cases[] = {
      {"{}", kCommandSigningRootsAbsent},
      {roots_with(1), ""},
      {roots_with(32) + " \n", ""},  // trailing white space is allowed
      {roots_with(33), kCommandSigningRootsAbsent},
      {"[]", kCommandSigningRootsUnreadable},
      {R"({"k":1})", kCommandSigningRootsUnreadable},
      {"", kCommandSigningRootsUnreadable},
      {R"({"k":"a"} x)", kCommandSigningRootsUnreadable},
  };
  for (const Case& c : cases) {
    const auto roots = require_command_signing_roots(c.setting);
    if (c.refusal.empty()) {
      ASSERT_TRUE(roots) << c.setting;
      // key-0 comes first for 1 and for 32 members, whether they keep the order of the text or are
      // sorted as strings, where key-10 falls between key-1 and key-2.
      EXPECT_EQ(roots->begin()->first, "key-0");
    } else {
      ASSERT_FALSE(roots) << c.setting;
      EXPECT_EQ(roots.error().message, c.refusal) << c.setting;
    }
  }
  // The delivered build provisions none, so every dispatch stops here.
  EXPECT_EQ(command_signing_roots_setting(), "{}");
  EXPECT_EQ(require_command_signing_roots().error().message, kCommandSigningRootsAbsent);
}

// Each obstacle is raised while the others are clear, so a refusal has one possible cause; the
// first check, with none raised, gives the baseline.
TEST(DispatchPreconditions, CancelClosingAndAccountChangeEachStopTheNextGate) {
  desktop_api::DesktopApiClient client;
  Broker broker;
  std::atomic<bool> cancelled{false};
  // The generation as it stood when the work began. The gate compares it with the client's present
  // one, which is how a later change of account is noticed.
  const std::uint64_t mark = client.account_generation();
  EXPECT_TRUE(command_cancelled_error(broker, cancelled, client, mark));

  cancelled = true;
  EXPECT_EQ(command_cancelled_error(broker, cancelled, client, mark).error().message,
            kCommandCancelled);
  // Lowered again, or the refusals below would say nothing about closing and the account.
  cancelled = false;

  // A second broker is closed, so that the first stays open for the account checks that follow.
  Broker closing;
  close_command_broker(closing);
  EXPECT_EQ(command_cancelled_error(closing, cancelled, client, mark).error().message,
            kCommandCancelled);

  // Signing in as another account advances the generation.
  ASSERT_TRUE(client.apply_session_change(SecretString("other-account"), false, mark));
  ASSERT_NE(client.account_generation(), mark);
  // Broker and flag are clear here, so the refusal comes from the outdated mark. The same call
  // with the present generation passes, so the change stops work begun under the old account and
  // not new work.
  EXPECT_EQ(command_cancelled_error(broker, cancelled, client, mark).error().message,
            kCommandCancelled);
  EXPECT_TRUE(command_cancelled_error(broker, cancelled, client, client.account_generation()));
}

// A clock that counts its readings; before the epoch when asked to.
class CountingClock : public Clock {
 public:
  explicit CountingClock(std::int64_t seconds) : seconds_(seconds) {}
  std::chrono::system_clock::time_point wall_now() const override {
    ++readings;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
  }
  // A constant value that leaves readings alone, so the count covers the wall clock only.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  // Mutable because wall_now() is const; it shows whether a check looked at the clock at all.
  mutable int readings = 0;

 private:
  // Signed, so that -5 can give a time five seconds before the epoch.
  std::int64_t seconds_;
};

TEST(DispatchPreconditions, DispatchClockOfACommandAndOfABatchTarget) {
  using test_support::message;
  constexpr std::uint64_t kStart = 1'700'000'000;
  desktop_api::DesktopApiClient client;
  Broker broker;
  const std::uint64_t mark = client.account_generation();
  auto registration = register_active_command(broker, "op").value();

  // Not a batch target: the flags and the account only, no clock read.
  CountingClock before_epoch(-5);
  EXPECT_EQ(
      message(validate_dispatch_clock(registration, client, mark, std::nullopt, before_epoch)),
      "ok");
  // This clock is refused as invalid once it is read, as the canary case below shows, so the
  // passing check and the zero both say that it was left alone.
  EXPECT_EQ(before_epoch.readings, 0);

  test_support::TempDir dir;
  terminal_batch_broker::BatchJob job(
      terminal_batch_controller::begin_batch_journal(
          dir.path() / "run",
          test_support::batch_binding(policy::testing::batch_plan({0, 1, 2}), kStart), kStart)
          .value());
  // The two handles differ only in their index. In a journal that has just begun, index 0 is the
  // current target and index 1 is not yet.
  const std::optional<terminal_batch_broker::BatchTargetHandle> canary{std::in_place,
                                                                       job.controller, 0};
  const std::optional<terminal_batch_broker::BatchTargetHandle> small{std::in_place, job.controller,
                                                                      1};
  CountingClock now(kStart + 1);
  EXPECT_EQ(message(validate_dispatch_clock(registration, client, mark, canary, now)), "ok");
  // A single reading means that one instant serves the whole check.
  EXPECT_EQ(now.readings, 1);
  EXPECT_EQ(message(validate_dispatch_clock(registration, client, mark, small, now)),
            terminal_batch_broker::kBatchTargetNotCurrent);
  EXPECT_EQ(message(validate_dispatch_clock(registration, client, mark, canary, before_epoch)),
            "Invalid clock.");

  // A pause between two gates closes the next one.
  {
    // The inner block ends the lock's life before the gate looks at the same controller again.
    auto held = terminal_batch_broker::lock_batch_controller(*job.controller).value();
    ASSERT_TRUE(terminal_batch_controller::append_batch_journal_action(
        *held, terminal_batch_controller::action::Pause{}, kStart + 1));
  }
  EXPECT_EQ(message(validate_dispatch_clock(registration, client, mark, canary, now)),
            terminal_batch_broker::kBatchTargetNotCurrent);

  // Cancelling comes first, batch target or not.
  ASSERT_TRUE(cancel_active_command(broker, "op"));
  EXPECT_EQ(message(validate_dispatch_clock(registration, client, mark, std::nullopt, now)),
            kCommandCancelled);
  EXPECT_EQ(message(command_cancelled_error(registration, client, mark)), kCommandCancelled);
  Broker closing;
  auto other = register_active_command(closing, "op").value();
  // The baseline for the close below: the registration is accepted while its broker is open.
  EXPECT_EQ(message(command_cancelled_error(other, client, mark)), "ok");
  close_command_broker(closing);
  // Closing reaches registrations made before it. The batch is still paused here, so getting the
  // cancel sentence instead of kBatchTargetNotCurrent shows that cancel and closing are judged
  // before the target.
  EXPECT_EQ(message(validate_dispatch_clock(other, client, mark, canary, now)), kCommandCancelled);
}

TEST(DispatchPreconditions, ExecutionResultWithAndWithoutAWorkerReport) {
  const policy::Scope scope{"tenant", "workspace"};
  const Selection selection{"op-id", "device-id", "proposal-id", 7, std::string(64, 'd')};

  // A lost worker: nothing but the identity and the reason.
  const CommandExecutionResult lost = build_command_execution_result(
      scope, selection, "grant", "consumption", std::nullopt, kDispatchOutcomeUncertain);
  // Compared as text and not as parsed JSON, so the order of the members and the written nulls are
  // checked as well.
  EXPECT_EQ(execution_result_text(lost),
            R"({"schema_version":1,"tenant_id":"tenant","workspace_id":"workspace",)"
            R"("operation_id":"op-id","proposal_id":"proposal-id","revision":7,"review_digest":")" +
                std::string(64, 'd') +
                R"(","grant_id":"grant","consumption_id":"consumption","outcome":"unknown",)"
                R"("code":"dispatch_outcome_uncertain","exit_code":null,"output_digest":null,)"
                R"("public_output":null,"retry_authorized":false})");
  // Here the consumption id is missing too. It stays empty, the outcome is still unknown and the
  // given reason again becomes the code.
  const CommandExecutionResult no_authority = build_command_execution_result(
      scope, selection, "grant", std::nullopt, std::nullopt, kConsumptionOrFinalAuthorityUncertain);
  EXPECT_EQ(no_authority.outcome, Outcome::unknown);
  EXPECT_EQ(no_authority.code, kConsumptionOrFinalAuthorityUncertain);
  EXPECT_FALSE(no_authority.consumption_id);

  // A report decides outcome, code, exit code and output; the reason is unused.
  const CommandWorkerReport report{Outcome::failed, "exit_nonzero", -1, std::string(64, 'o'),
                                   "out"};
  const CommandExecutionResult reported = build_command_execution_result(
      scope, selection, "grant", "consumption", report, kDispatchOutcomeUncertain);
  EXPECT_EQ(reported.outcome, Outcome::failed);
  EXPECT_EQ(reported.code, "exit_nonzero");
  // A negative exit code is a real value and must not be confused with the null of a missing
  // report; the text check further down looks for the -1 in the JSON.
  EXPECT_EQ(reported.exit_code, -1);
  EXPECT_EQ(reported.output_digest, std::string(64, 'o'));
  EXPECT_EQ(reported.public_output, "out");
  EXPECT_FALSE(reported.retry_authorized);
  EXPECT_NE(execution_result_text(reported).find(R"("exit_code":-1,)"), std::string::npos);
  // Of the four results built in this test only this one succeeds, because its report says so; the
  // missing consumption id does not change that.
  const CommandWorkerReport succeeded{Outcome::succeeded, "ok", 0, std::string(64, 'o'),
                                      "VAREX_REVIEW_OK"};
  EXPECT_EQ(
      build_command_execution_result(scope, selection, "g", std::nullopt, succeeded, "").outcome,
      Outcome::succeeded);
}

}  // namespace dispatch_preconditions_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
