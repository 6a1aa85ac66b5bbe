// The Grok client on the assistant's two roads, with a fake client under a
// temporary HOME that is found but never started and a runner that answers
// what a client would have printed: the version probe refusing any
// standard error, the exact model check, the prompt file counted with the
// agent file against the size bound, and the run directory removed
// afterwards.
#include "src/terminal/personal/grok_road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/client_runs.h"

namespace tessaline::personal_ai {
namespace {
namespace grok_road_test {

using test_support::kGrokSentence;
using test_support::printed;

constexpr const char* kVersion = "grok 1.0.62 (1474f9cbdd91)\n";
constexpr const char* kListing =
    "You are logged in with ada@example.test.\nDefault model: grok-4\nAvailable models:\n"
    "  * grok-4 (default)\n  - grok-code-fast\n";

class GrokRoad : public test_support::PersonalClientTest {
 protected:
  std::string road(const std::string& model, SecretString text = SecretString("q")) {
    auto connection = lease(Provider::grok, model);
    const auto preview = prepare(connection);
    return std::string(run_grok_road(std::move(text), run_context(connection), preview).message());
  }
  // The size of the agent file every run writes.
  std::uintmax_t agent_size() {
    auto run = prepare_grok_run("/x/grok");
    EXPECT_TRUE(run.has_value());
    return std::filesystem::file_size(run->agent_file);
  }
};

TEST_F(GrokRoad, NoClientEndsBeforeAnyRunDirectory) {
  EXPECT_EQ(road("grok-4"), kGrokSentence);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(GrokRoad, VersionListingAndModelDecideInTurn) {
  install_client("grok");
  struct Case {
    const char* name;
    personal_ai::ClientOutput version;
    std::string model;
    std::string sentence;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"standard error", printed(kVersion, 0, "update available\n"), "grok-4", kGrokSentence, 1},
      {"another build", printed("grok 1.0.63 (1474f9cbdd91)\n"), "grok-4", kGrokSentence, 1},
      {"letter case", printed(kVersion), "Grok-4",
       "The selected model is unavailable. Refresh "
       "models or enter an exact available model.",
       2},
      {"surrounding space", printed(kVersion), " grok-4",
       "The selected model is unavailable. "
       "Refresh models or enter an exact available model.",
       2},
      // The listed model reaches the analysis, whose answer is never read.
      {"listed", printed(kVersion), "grok-code-fast", kGrokSentence, 3},
  };
  for (const Case& c : cases) {
    runner.reset();
    runner.answer("--version", c.version);
    runner.answer("models", printed(kListing));
    EXPECT_EQ(road(c.model), c.sentence) << c.name;
    EXPECT_EQ(runner.calls().size(), c.runs) << c.name;
    EXPECT_EQ(run_directories(), 0u) << c.name;
  }
}

TEST_F(GrokRoad, ThePromptAndTheAgentFileCountTogether) {
  install_client("grok");
  runner.answer("--version", printed(kVersion));
  runner.answer("models", printed(kListing));
  const std::size_t fits = 2'097'152 - agent_size();
  EXPECT_EQ(road("grok-4", SecretString(std::string(fits, 'a'))), kGrokSentence);
  ASSERT_EQ(runner.calls().size(), 3u);
  EXPECT_EQ(runner.calls()[2].input, "");  // the prompt goes by file
  EXPECT_EQ(
      runner.calls()[2].arguments.back().substr(runner.calls()[2].arguments.back().size() - 10),
      "prompt.txt");

  runner.reset();
  runner.answer("--version", printed(kVersion));
  runner.answer("models", printed(kListing));
  EXPECT_EQ(road("grok-4", SecretString(std::string(fits + 1, 'a'))),
            "AI request or response exceeded its size limit.");
  EXPECT_EQ(runner.calls().size(), 2u);
  EXPECT_EQ(run_directories(), 0u);
}

TEST_F(GrokRoad, TheDiscoveryCheckAnswersTheListedModels) {
  install_client("grok");
  runner.answer("--version", printed(kVersion));
  runner.answer("models", printed(kListing));
  auto found = check_grok_client(run_context(lease(Provider::grok, "")));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{"grok-4", "grok-code-fast"}));
  EXPECT_EQ(run_directories(), 0u);
}

}  // namespace grok_road_test
}  // namespace
}  // namespace tessaline::personal_ai
