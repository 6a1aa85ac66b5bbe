// The gates of a governed dispatch: the build's command signing roots, the
// cancel, closing and account checks, and the execution result that never
// claims success without a worker report.
#include "src/terminal_command_broker/dispatch_preconditions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/terminal_command_broker/execution_reply.h"

namespace tessaline::terminal_command_broker {
namespace {

// Builds a JSON object of `members` keys, each with a value of 64 "a" characters. roots_with(2)
// gives {"key-0":"aa...","key-1":"aa..."}, and 0 would give "{}".
std::string roots_with(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += "\"key-" + std::to_string(i) + "\":\"" + std::string(64, 'a') + "\"";
  }
  return text + "}";
}

// One to 32 members are accepted. An empty object and one with 33 members get the same "absent"
// refusal, while text that is not an object of strings, or that has something other than white
// space after it, is "unreadable".
TEST(DispatchPreconditions, CommandSigningRoots) {
  struct Case {
    std::string setting;
    std::string_view refusal;  // empty: accepted
  };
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
      // "key-0" comes first in insertion order and in string order alike, so the check holds for
      // both the one-member and the 32-member case.
      EXPECT_EQ(roots->begin()->first, "key-0");
    } else {
      ASSERT_FALSE(roots) << c.setting;
      EXPECT_EQ(roots.error().message, c.refusal) << c.setting;
    }
  }
  // The delivered build provisions none, so every dispatch stops here.
  EXPECT_EQ(command_signing_roots_setting(), "{}");
  // Without an argument the check reads the build's own setting, so it must refuse just as the
  // "{}" row does.
  EXPECT_EQ(require_command_signing_roots().error().message, kCommandSigningRootsAbsent);
}

TEST(DispatchPreconditions, CancelClosingAndAccountChangeEachStopTheNextGate) {
  desktop_api::DesktopApiClient client;
  Broker broker;
  std::atomic<bool> cancelled{false};
  // The account generation at the start of a dispatch. Later gates compare it with the client's
  // current one to notice a change of account.
  const std::uint64_t mark = client.account_generation();
  EXPECT_TRUE(command_cancelled_error(broker, cancelled, client, mark));

  cancelled = true;
  EXPECT_EQ(command_cancelled_error(broker, cancelled, client, mark).error().message,
            kCommandCancelled);
  // Lowered again so that the next refusals can't come from this flag.
  cancelled = false;

  // A second broker is closed, which leaves the first one open for the account check further down.
  Broker closing;
  close_command_broker(closing);
  EXPECT_EQ(command_cancelled_error(closing, cancelled, client, mark).error().message,
            kCommandCancelled);

  // Signing in as another account advances the generation.
  ASSERT_TRUE(client.apply_session_change(SecretString("other-account"), false, mark));
  // If the generation had stayed the same, the refusal expected next would have no cause, so this
  // is made certain first.
  ASSERT_NE(client.account_generation(), mark);
  EXPECT_EQ(command_cancelled_error(broker, cancelled, client, mark).error().message,
            kCommandCancelled);
  // The same broker and flag pass with the current generation, which shows that the old mark alone
  // caused the refusal above.
  EXPECT_TRUE(command_cancelled_error(broker, cancelled, client, client.account_generation()));
}

TEST(DispatchPreconditions, ExecutionResultWithAndWithoutAWorkerReport) {
  const policy::Scope scope{"tenant", "workspace"};
  const Selection selection{"op-id", "device-id", "proposal-id", 7, std::string(64, 'd')};

  // A lost worker: nothing but the identity and the reason.
  const CommandExecutionResult lost = build_command_execution_result(
      scope, selection, "grant", "consumption", std::nullopt, kDispatchOutcomeUncertain);
  // The whole text is compared, which fixes the order of the members and shows that absent values
  // are written as null and not left out.
  EXPECT_EQ(execution_result_text(lost),
            R"({"schema_version":1,"tenant_id":"tenant","workspace_id":"workspace",)"
            R"("operation_id":"op-id","proposal_id":"proposal-id","revision":7,"review_digest":")" +
                std::string(64, 'd') +
                R"(","grant_id":"grant","consumption_id":"consumption","outcome":"unknown",)"
                R"("code":"dispatch_outcome_uncertain","exit_code":null,"output_digest":null,)"
                R"("public_output":null,"retry_authorized":false})");
  // Here the consumption is unknown as well. The id stays empty and the outcome is still unknown,
  // with the given reason as its code.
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
  // A negative exit code has to survive both the building of the result and its writing as JSON,
  // which the text search below confirms.
  EXPECT_EQ(reported.exit_code, -1);
  EXPECT_EQ(reported.output_digest, std::string(64, 'o'));
  EXPECT_EQ(reported.public_output, "out");
  // A reported failure doesn't authorise a retry either.
  EXPECT_FALSE(reported.retry_authorized);
  EXPECT_NE(execution_result_text(reported).find(R"("exit_code":-1,)"), std::string::npos);
  // Success depends on the report alone: neither the missing consumption id nor the empty reason
  // turns it into unknown.
  const CommandWorkerReport succeeded{Outcome::succeeded, "ok", 0, std::string(64, 'o'),
                                      "VAREX_REVIEW_OK"};
  EXPECT_EQ(
      build_command_execution_result(scope, selection, "g", std::nullopt, succeeded, "").outcome,
      Outcome::succeeded);
}

}  // namespace
}  // namespace tessaline::terminal_command_broker
