// The local client run step: the order of its refusals (size, cancel,
// freshness, deadline), the runner reached only when all pass, the
// program's runner that starts no client, and both freshness forms over a
// real shell the assistant is bound to.
#include "src/terminal/personal/client_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/client_runs.h"
#include "tests/support/manual_clock.h"

namespace tessaline::personal_ai {
namespace {
namespace client_run_test {

using namespace std::chrono_literals;
using test_support::printed;

constexpr const char* kSize = "AI request or response exceeded its size limit.";
constexpr const char* kCancelled = "AI request cancelled. Remote processing may have started.";
constexpr const char* kChanged =
    "Connection or terminal selection changed. Prepare a fresh preview.";
constexpr const char* kTimedOut = "AI request timed out. Remote processing may have started.";

// The rule's own tests need none of the world the forms are checked in.
class ClientRunStep : public test_support::PersonalClientTest {};

std::string outcome(const PersonalResult<ClientOutput>& result) {
  return result ? "ran:" + result->standard_output : std::string(result.error().message());
}

TEST_F(ClientRunStep, RefusesInOrderAndRunsOnlyWhenEveryCheckPasses) {
  test_support::ManualClock clock;
  const auto now = clock.steady_now();
  struct Case {
    const char* name;
    std::uint64_t counted;
    std::size_t input;
    bool cancelled;
    bool fresh;
    std::chrono::seconds deadline;  // from now
    std::string expected;
    // The owner cancels, then lets the selection go, while it is checked:
    // the cancel came first, and the step ends cancelled.
    bool cancelled_while_checked = false;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", 2'097'152 - 4, 4, false, true, 10s, "ran:out"},
      {"one byte above, though cancelled", 2'097'152, 1, true, false, -1s, kSize},
      {"saturating count", ~std::uint64_t{0}, 1, false, true, 10s, kSize},
      {"cancelled and late", 0, 0, true, true, -1s, kCancelled},
      {"stale and late", 0, 0, false, false, -1s, kChanged},
      {"deadline is now", 0, 0, false, true, 0s, kTimedOut},
      {"cancelled, then let go, while checked", 0, 0, false, false, 10s, kCancelled, true},
  };
  for (const Case& c : cases) {
    runner.reset();
    runner.answer("--version", printed("out"));
    std::atomic<bool> cancelled{c.cancelled};
    const ClientStepChecks checks{.cancelled = &cancelled,
                                  .fresh =
                                      [&c, &cancelled] {
                                        if (c.cancelled_while_checked) cancelled = true;
                                        return c.fresh;
                                      },
                                  .clock = &clock,
                                  .runner = &runner};
    ClientInvocation invocation{.command = test_support::client_command("/x/codex", {"--version"}),
                                .input = SecretString(std::string(c.input, 'p')),
                                .counted_bytes = c.counted,
                                .deadline = now + c.deadline};
    EXPECT_EQ(outcome(run_client_step(LocalClient::codex, std::move(invocation), checks)),
              c.expected)
        << c.name;
    EXPECT_EQ(runner.calls().size(), c.expected == "ran:out" ? 1u : 0u) << c.name;
  }
}

TEST_F(ClientRunStep, TheProgramsRunnerStartsNoClientAndAnswersItsSentence) {
  std::atomic<bool> cancelled{false};
  const ClientStepChecks checks{.cancelled = &cancelled, .fresh = [] { return true; }};
  for (const auto& [client, sentence] :
       {std::pair{LocalClient::codex, test_support::kCodexSentence},
        std::pair{LocalClient::grok, test_support::kGrokSentence}}) {
    ClientInvocation invocation{.command = test_support::client_command("/nonexistent/client"),
                                .input = SecretString("prompt"),
                                .deadline = std::chrono::steady_clock::now() + 10s};
    EXPECT_EQ(outcome(run_client_step(client, std::move(invocation), checks)), sentence);
  }
}

TEST_F(ClientRunStep, BothFormsFollowTheSelectionAndTheLease) {
  auto connection = lease(Provider::codex, "gpt-5-codex");
  const auto checked = run_context(connection);
  const auto preview = prepare(connection);
  runner.answer("--version", printed("codex-cli 0.163.0\n"));
  const auto invocation = [] {
    return ClientInvocation{.command = test_support::client_command("/x/codex", {"--version"}),
                            .deadline = std::chrono::steady_clock::now() + 30s};
  };
  EXPECT_EQ(outcome(run_local_client(invocation(), checked, preview)), "ran:codex-cli 0.163.0\n");
  EXPECT_EQ(outcome(run_local_client_for_session(invocation(), checked)),
            "ran:codex-cli 0.163.0\n");
  EXPECT_EQ(outcome(run_grok_client_for_session(invocation(), checked)), "ran:codex-cli 0.163.0\n");

  // Another preview replaces this one: only the preview form goes stale.
  (void)prepare(connection);
  EXPECT_EQ(outcome(run_grok_client(invocation(), checked, preview)), kChanged);
  EXPECT_EQ(outcome(run_local_client_for_session(invocation(), checked)),
            "ran:codex-cli 0.163.0\n");

  // The connection replaced: both forms stale.
  connection->current->store(false);
  EXPECT_EQ(outcome(run_local_client_for_session(invocation(), checked)), kChanged);

  // A cancel of the terminal comes first.
  terminal::personal_owner::cancel_personal_analysis(owner(), binding, view);
  EXPECT_EQ(outcome(run_grok_client_for_session(invocation(), checked)), kCancelled);
}

}  // namespace client_run_test
}  // namespace
}  // namespace tessaline::personal_ai
