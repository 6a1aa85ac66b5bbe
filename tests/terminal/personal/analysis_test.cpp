// One personal analysis against a real local runtime on loopback and a
// real shell the assistant is bound to: the road by provider, the answer
// with the connection's own model, the checks while the runtime is silent
// (a cancel, a replaced preview) and once more after the answer, and the
// client roads that never answer.
#include "src/terminal/personal/analysis.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "src/terminal/personal/connections.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/client_runs.h"

namespace tessaline::personal_ai {
namespace {
namespace analysis_test {

using namespace std::chrono_literals;

class PersonalAnalysisRun : public test_support::PersonalClientTest {
 protected:
  void SetUp() override {
    test_support::PersonalClientTest::SetUp();
    ASSERT_TRUE(runtime.start());
  }
  std::shared_ptr<PersonalConnectionLease> ollama(std::string model) {
    auto resolved = validate_personal_endpoint(
        Configuration{Provider::ollama, std::move(model), runtime.endpoint()});
    EXPECT_TRUE(resolved.has_value());
    auto out = lease(Provider::ollama, "");
    out->resolved = *resolved;
    return out;
  }
  AnalysisRun run_of(std::shared_ptr<PersonalConnectionLease> connection) {
    auto preview = prepare(connection);
    return AnalysisRun{.text = SecretString("User question: why?\n\nevidence"),
                       .context = run_context(std::move(connection)),
                       .preview = std::move(preview)};
  }
  static std::string outcome(const PersonalResult<AssistantResponse>& result) {
    return result ? "answer:" + result->text : std::string(result.error().message());
  }

  test_support::local_runtime::Peer runtime;
};

TEST_F(PersonalAnalysisRun, AnOllamaConnectionAnswersWithItsOwnModel) {
  auto answered = run_personal_cli_analysis(run_of(ollama("qwen2.5:14b-instruct")));
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->provider, Provider::ollama);
  EXPECT_EQ(answered->model, "qwen2.5:14b-instruct");
  EXPECT_EQ(answered->text, "The disk is full; remove old logs under /var/log.");
  const auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_NE(requests[0].body.find("User question: why?"), std::string::npos);
}

TEST_F(PersonalAnalysisRun, AnEmptyModelSendsNothingOnAnyRoad) {
  install_client("codex");
  for (auto connection : {ollama(""), lease(Provider::codex, ""), lease(Provider::grok, "")}) {
    EXPECT_EQ(outcome(run_personal_cli_analysis(run_of(connection))),
              "Discover or enter an exact model before sending analysis.");
  }
  EXPECT_TRUE(runtime.requests().empty());
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(PersonalAnalysisRun, TheClientRoadsNeverAnswer) {
  install_client("codex");
  install_client("grok");
  EXPECT_EQ(outcome(run_personal_cli_analysis(run_of(lease(Provider::codex, "gpt-5")))),
            test_support::kCodexSentence);
  EXPECT_EQ(outcome(run_personal_cli_analysis(run_of(lease(Provider::grok, "grok-4")))),
            test_support::kGrokSentence);
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(PersonalAnalysisRun, ACancelOrAReplacedPreviewEndsTheRunWhileSilentOrOnceAnswered) {
  const auto cancel = [this] {
    terminal::personal_owner::cancel_personal_analysis(owner(), binding, view);
  };
  const auto replace = [this] { (void)prepare(lease(Provider::ollama, "other")); };
  constexpr const char* kCancelled = "AI request cancelled. Remote processing may have started.";
  constexpr const char* kChanged =
      "Connection or terminal selection changed. Prepare a fresh preview.";
  struct Case {
    const char* name;
    std::function<void()> interfere;
    const char* sentence;
    // The runtime answers, and the interference comes once the answer is
    // read, between the run's look at the cancel and its look at the
    // preview, instead of while the runtime is silent.
    bool once_answered = false;
  };
  const std::vector<Case> cases = {
      {"cancel", cancel, kCancelled},
      {"replaced preview", replace, kChanged},
      // The owner cancels before it lets the selection go, so the cancel
      // came first and the run ends cancelled.
      {"cancelled, then let go, once answered", cancel, kCancelled, true},
      {"replaced preview once answered", replace, kChanged, true},
  };
  for (const Case& c : cases) {
    selection = select();
    test_support::local_runtime::Script script;
    script.silent = !c.once_answered;
    runtime.set_script(script);
    AnalysisRun run = run_of(ollama("llama3.2:3b"));
    if (c.once_answered) run.between_answer_checks = c.interfere;
    auto pending = std::async(std::launch::async, [run = std::move(run)]() mutable {
      return run_personal_cli_analysis(std::move(run));
    });
    if (!c.once_answered) {
      ASSERT_TRUE(runtime.wait_for_held()) << c.name;
      c.interfere();
    }
    // Ending is the verdict, not how fast: the deadline only keeps a hung run
    // from hanging the suite, and a loaded machine may take seconds.
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_EQ(outcome(pending.get()), c.sentence) << c.name;
    runtime.release();
  }
}

}  // namespace analysis_test
}  // namespace
}  // namespace tessaline::personal_ai
