// The Codex client on the assistant's two roads, with a fake client under a
// temporary HOME that is found but never started and a runner that answers
// what a client would have printed: the probes in order, each acceptance
// rule, the analysis invocation with the preview text as input, the
// program's runner ending the road at the version probe, and the run
// directory removed afterwards.
#include "src/terminal/personal/codex_road.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_runs.h"

namespace tessaline::personal_ai {
namespace {
namespace codex_road_test {

using test_support::kCodexSentence;
using test_support::printed;

constexpr const char* kSignIn =
    "Sign in through the official Codex client in Connections, then retry analysis.";
// Two well-formed lines, one of them the `view_image` entry without which the list is refused.
constexpr const char* kFeatures = "view_image stable true\nshell_tool stable true\n";
constexpr const char* kCatalogue = R"({"models":[{"slug":"gpt-5-codex"},{"slug":"gpt-5"}]})";

class CodexRoad : public test_support::PersonalClientTest {
 protected:
  // Answers are keyed by the joined argument line. Only the first two probes vary between tests;
  // the feature list and catalogue are always good, so a road that passes the sign-in gets as far
  // as the model lookup.
  void script(personal_ai::ClientOutput version, personal_ai::ClientOutput sign_in) {
    runner.answer("--version", std::move(version));
    runner.answer("login status", std::move(sign_in));
    runner.answer("features list", printed(kFeatures));
    runner.answer("debug models --bundled", printed(kCatalogue));
  }
  // The road hands back an error in every case, so its sentence is the whole outcome. The preview
  // has to be prepared from the same connection that the run context is built on.
  std::string road(const std::string& model = "gpt-5-codex") {
    auto connection = lease(Provider::codex, model);
    const auto preview = prepare(connection);
    return std::string(
        run_codex_road(SecretString("User question: why?"), run_context(connection), preview)
            .message());
  }
};

TEST_F(CodexRoad, NoClientEndsBeforeAnyRunDirectory) {
  EXPECT_EQ(road(), kCodexSentence);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(CodexRoad, EachProbeDecidesInTurn) {
  install_client("codex");
  struct Case {
    const char* name;
    personal_ai::ClientOutput version;
    personal_ai::ClientOutput sign_in;
    std::string sentence;
    // Several rows end in the same sentence, so this count is what shows where the road stopped: 1
    // at the version, 2 at the sign-in, and 5 for four probes plus the analysis.
    std::size_t runs;  // probes handed to the runner, the analysis included
  };
  // The "not logged in" row also contains a plain "logged in?", and the refusal must still win.
  const std::vector<Case> cases = {
      {"another patch", printed("codex-cli 0.163.1\n"), printed("Logged in"), kCodexSentence, 1},
      {"a suffix", printed("codex-cli 0.163.0-beta\n"), printed("Logged in"), kCodexSentence, 1},
      {"failed exit", printed("codex-cli 0.163.0\n", 1), printed("Logged in"), kCodexSentence, 1},
      {"not logged in", printed("codex-cli 0.163.0\n"), printed("NOT LOGGED IN; logged in?"),
       kSignIn, 2},
      {"sign-in exit", printed("codex-cli 0.163.0\n"), printed("Logged in", 1), kSignIn, 2},
      // Past the sign-in the analysis is handed the preview text; no answer
      // is ever read back from the client.
      {"line feed passes", printed("codex-cli 0.163.0\n"), printed("Logged in using ChatGPT"),
       kCodexSentence, 5},
      {"spaces, sign-in on stderr", printed("  codex-cli 0.163.0  "), printed("", 0, "logged in"),
       kCodexSentence, 5},
  };
  for (const Case& c : cases) {
    // Clears the calls recorded by the previous row; otherwise the counts would add up across
    // rows.
    runner.reset();
    script(c.version, c.sign_in);
    EXPECT_EQ(road(), c.sentence) << c.name;
    EXPECT_EQ(runner.calls().size(), c.runs) << c.name;
    EXPECT_EQ(run_directories(), 0u) << c.name;
  }
}

TEST_F(CodexRoad, TheAnalysisRunsInItsDirectoryWithThePreviewText) {
  install_client("codex");
  script(printed("codex-cli 0.163.0\n"), printed("Logged in"));
  EXPECT_EQ(road(), kCodexSentence);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(runner.probes()[0], "--version");
  EXPECT_EQ(runner.probes()[3], "debug models --bundled");
  for (const auto& call : calls) {
    // Whether the directory existed is noted by the runner at the time of the call, since it is
    // gone once the road returns. All five calls must share one directory.
    EXPECT_TRUE(call.working_directory_existed);
    EXPECT_TRUE(call.working_directory.find("varex-personal-ai-") != std::string::npos);
    EXPECT_EQ(call.working_directory, calls[0].working_directory);
  }
  EXPECT_EQ(calls[4].arguments.front(), "exec");
  // The prompt travels as input and not as an argument, so it does not appear on the client's
  // command line.
  EXPECT_EQ(calls[4].input, "User question: why?");
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(CodexRoad, AModelOutsideTheCatalogueIsRefused) {
  install_client("codex");
  script(printed("codex-cli 0.163.0\n"), printed("Logged in"));
  EXPECT_EQ(road("gpt-6"),
            "The selected model is unavailable. Refresh models or enter an exact available "
            "model.");
  // Four calls mean that the catalogue was read and the analysis never started.
  EXPECT_EQ(runner.calls().size(), 4u);
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(CodexRoad, TheProgramsRunnerEndsAtTheVersionProbe) {
  install_client("codex");
  auto connection = lease(Provider::codex, "gpt-5-codex");
  const auto preview = prepare(connection);
  auto program = run_context(connection);
  // Replaces the scripted runner in this context only, which is why no answers are set up in this
  // test.
  program.runner = &embedded_client_runner();
  EXPECT_EQ(run_codex_road(SecretString("q"), program, preview).message(), kCodexSentence);
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(CodexRoad, TheDiscoveryCheckAnswersTheCatalogueSlugs) {
  install_client("codex");
  script(printed("codex-cli 0.163.0\n"), printed("Logged in"));
  // The model is empty because this check lists what is available instead of choosing one. It
  // stops after the four probes.
  auto found = check_codex_client(run_context(lease(Provider::codex, "")));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{"gpt-5-codex", "gpt-5"}));
  EXPECT_EQ(runner.calls().size(), 4u);
  EXPECT_EQ(run_directories(), 0u);

  // Only the catalogue answer changes; the earlier probes keep their good answers, so each refusal
  // comes from the catalogue: no `models` member, `models` as an object, and text that is not
  // JSON.
  for (const char* catalogue : {R"({"fetched":1})", R"({"models":{"slug":"a"}})", "models"}) {
    runner.answer("debug models --bundled", printed(catalogue));
    auto refused = check_codex_client(run_context(lease(Provider::codex, "")));
    ASSERT_FALSE(refused.has_value()) << catalogue;
    EXPECT_EQ(refused.error().message(), kCodexSentence) << catalogue;
  }
  // Checked once after the loop, so a directory left by any of the three refusals would still be
  // counted.
  EXPECT_EQ(run_directories(), 0u);
}

}  // namespace codex_road_test
}  // namespace
}  // namespace tessaline::personal_ai
