// The isolated Grok run: its run directory with "home" and the agent file,
// the environment and command lines, the model listing reader and the
// classification of a failed run.
#include "src/terminal/personal/grok.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/client_home.h"

namespace tessaline::personal_ai {
namespace {
namespace grok_test {

namespace fs = std::filesystem;

constexpr const char* kGrokUnverified =
    "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a supported "
    "official client yourself, then retry; no automatic update is performed.";
constexpr const char* kSignIn =
    "Sign in through the official Grok client, then retry Test connection. A signed-out model "
    "catalog does not verify account access.";
constexpr const char* kNoAnswer = "AI returned no usable plain text response.";
constexpr const char* kRateLimited = "AI service rate limit reached. Retry explicitly later.";
constexpr const char* kModelUnavailable =
    "The selected model is unavailable. Refresh models or enter an exact available model.";

using GrokInvocation = test_support::ClientHomeTest;

// Reads the whole file through its stream buffer, so blanks and line ends are kept. A file that
// cannot be opened gives an empty string, and the size and text checks of the caller then fail.
std::string read_all(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

TEST_F(GrokInvocation, PreparedRunAndItsRemoval) {
  // Declared outside the block so that the path outlives the run. The run object goes away at the
  // closing brace, and the check after it finds the directory gone.
  fs::path directory;
  {
    auto run = prepare_grok_run("/g/grok");
    ASSERT_TRUE(run);
    directory = run->run_directory.path();
    EXPECT_TRUE(fs::is_directory(directory / "home"));
    EXPECT_EQ(run->agent_file, directory / "personal.md");
    const std::string agent = read_all(run->agent_file);
    // 493 bytes in total: 191 up to and including the closing "---" line, 301 of instructions, the
    // length http_test.cpp asserts for kAssistantInstructions, and the final newline. Changing the
    // instructions or the head of the agent file means changing these sums too.
    EXPECT_EQ(agent.size(), 191u + 301u + 1u);
    EXPECT_TRUE(agent.starts_with("---\nname: personal-ai\n"));
    EXPECT_TRUE(agent.ends_with("claim suggestions were tested.\n"));
    EXPECT_NE(agent.find("\ndisallowedTools: [read_file, search_tool, use_tool]\n---\nYou are"),
              std::string::npos);

    const auto prompt = write_new_run_file(directory, "prompt.txt", "question");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(read_all(*prompt), "question");
    // Both names are taken by now, the first by the call above and the second by prepare_grok_run.
    // Creating a run file must fail on an existing name instead of overwriting it.
    for (const char* existing : {"prompt.txt", "personal.md"}) {
      const auto again = write_new_run_file(directory, existing, "x");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), kGrokUnverified);
    }
  }
  EXPECT_FALSE(fs::exists(directory));
  // A missing temporary directory gives the Grok sentence, not Codex's.
  ::setenv("TMPDIR", (root.path() / "missing").c_str(), 1);
  const auto failed = prepare_grok_run("/g/grok");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kGrokUnverified);
}

TEST_F(GrokInvocation, IsolatedEnvironmentAndCommands) {
  ::setenv("XAI_API_KEY", "xai-test", 1);
  // XAI_API_KEY is set in the test's own process before anything is built, so the loop over the
  // environment below would find it if the variable were passed on to the client.
  auto run = prepare_grok_run("/g/grok");
  ASSERT_TRUE(run);
  const std::string dir = run->run_directory.path().string();
  const auto base = grok_isolated_environment(*run);
  ASSERT_TRUE(base);
  ASSERT_TRUE(base->environment);
  const auto& environment = *base->environment;
  // Four general entries at 0 to 3, nine at 4 to 12 and fifteen switches at 13 to 27, 28 together.
  // The indexes below are the edges of these groups, so an added entry shifts them. The assertion
  // also keeps those indexes in range.
  ASSERT_EQ(environment.size(), 4u + 9u + 15u);
  EXPECT_EQ(environment[0].first, "HOME");
  EXPECT_EQ(environment[3], (std::pair<std::string, std::string>{"TMPDIR", dir}));
  EXPECT_EQ(environment[4], (std::pair<std::string, std::string>{"GROK_HOME", dir + "/home"}));
  // GROK_HOME lies inside the run directory while the sign-in file stays in the user's own home:
  // the run gets fresh state but still uses the existing login.
  EXPECT_EQ(environment[5], (std::pair<std::string, std::string>{
                                "GROK_AUTH_PATH", home().string() + "/.grok/auth.json"}));
  EXPECT_EQ(environment[12],
            (std::pair<std::string, std::string>{"GROK_DISABLE_AUTOUPDATER", "1"}));
  EXPECT_EQ(environment[13].first, "GROK_CLAUDE_SKILLS_ENABLED");
  EXPECT_EQ(environment[17].first, "GROK_CLAUDE_HOOKS_ENABLED");
  EXPECT_EQ(environment[27],
            (std::pair<std::string, std::string>{"GROK_CODEX_HOOKS_ENABLED", "0"}));
  for (const auto& [name, value] : environment) EXPECT_NE(name, "XAI_API_KEY");

  // The version probe carries none of the base arguments, unlike the listing probe, which is the
  // base command followed by "models".
  EXPECT_EQ(grok_version_probe(*run)->arguments, std::vector<std::string>{"--version"});
  const std::vector<std::string> base_arguments{"--no-auto-update", "--agent", dir + "/personal.md",
                                                "--cwd", dir};
  EXPECT_EQ(grok_base_command(*run)->arguments, base_arguments);
  std::vector<std::string> listing = base_arguments;
  listing.push_back("models");
  EXPECT_EQ(grok_listing_probe(*run)->arguments, listing);

  // The blank in the model name shows that it travels as one argument and is not split. Since
  // whole vectors are compared, the order of the options counts as well.
  const auto analysis = grok_analysis_arguments(*run, "grok-4 fast", dir + "/prompt.txt");
  ASSERT_TRUE(analysis);
  std::vector<std::string> expected = base_arguments;
  for (const char* a :
       {"--tools", "read_file", "--disallowed-tools", "read_file,search_tool,use_tool",
        "--no-memory", "--no-plan", "--no-subagents", "--disable-web-search", "--permission-mode",
        "dontAsk", "--sandbox", "read-only", "--max-turns", "1", "--output-format",
        "streaming-json", "--model", "grok-4 fast", "--prompt-file"}) {
    expected.emplace_back(a);
  }
  expected.push_back(dir + "/prompt.txt");
  EXPECT_EQ(analysis->arguments, expected);

  ::unsetenv("HOME");
  // The run was prepared while HOME was still set, so it is building the command that fails here,
  // with the same sentence as a failed preparation.
  const auto no_home = grok_base_command(*run);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), kGrokUnverified);
}

TEST_F(GrokInvocation, ModelListing) {
  // The head mixes a CRLF line, an LF line and an empty line, and the "rows" case accepts it. It
  // also names grok-4 as default while the rows mark m, so the two are not compared.
  const std::string head =
      "You are logged in with ada@example.test.\r\nDefault model: grok-4\n\nAvailable models:\n";
  std::string full = head;
  // m0 to m4095 are 4,096 distinct names, the largest listing accepted. The "4,097 names" case
  // adds one more row and is refused.
  for (int i = 0; i < 4096; ++i) full += "  - m" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    ClientOutput output;
    std::vector<std::string> names;  // empty: refused with `sentence`
    const char* sentence;
  };
  // The stage that fails picks the sentence. A missing or malformed login banner on the first line
  // asks for sign-in, and trouble after a good banner gives the unusable answer. Standard error or
  // a non-zero exit goes to the failure classification even when the listing itself is well
  // formed. In "rows" the name m comes twice and is returned once, in the order first seen.
  const Case cases[] = {
      {"rows", {0, head + "  * m (default)\n  - n\n  - m\n", ""}, {"m", "n"}, nullptr},
      {"banner without its full stop",
       {0, "You are logged in with ada\nDefault model: a\nAvailable models:\n  - a\n", ""},
       {},
       kSignIn},
      {"warning before the banner", {0, "warning: update\n" + head + "  - a\n", ""}, {}, kSignIn},
      {"empty", {0, "", ""}, {}, kSignIn},
      {"default row without its mark", {0, head + "  * m\n", ""}, {}, kNoAnswer},
      {"row with one blank", {0, head + " - m\n", ""}, {}, kNoAnswer},
      {"name with a blank", {0, head + "  - a\u00a0b\n", ""}, {}, kNoAnswer},
      {"no Available line",
       {0, "You are logged in with x.\nDefault model: a\n  - a\n", ""},
       {},
       kNoAnswer},
      {"no model at all", {0, head, ""}, {}, kNoAnswer},
      {"not UTF-8", {0, head + "  - \xff\n", ""}, {}, kNoAnswer},
      {"4,097 names", {0, full + "  - one-more\n", ""}, {}, kNoAnswer},
      {"standard error sends it to the classification",
       {0, head + "  - a\n", "HTTP 429 Too Many Requests"},
       {},
       kRateLimited},
      {"exit code", {1, "", "error: not logged in"}, {}, kSignIn},
  };
  for (const Case& c : cases) {
    const auto read = read_grok_model_listing(c.output);
    // A null sentence marks the accepted case.
    if (c.sentence == nullptr) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, c.names) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message(), c.sentence) << c.name;
    }
  }
  const auto all = read_grok_model_listing({0, full, ""});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4096u);
}

TEST_F(GrokInvocation, FailureClassification) {
  struct Case {
    ClientOutput output;
    const char* sentence;
    PersonalFailureClass failure_class;
  };
  // The rows fix the order and reach of the matching. "status 401" wins over "then 429", so
  // sign-in is looked for before the rate limit. Letter case is ignored, and "Model grok-9" on one
  // stream joins "was not found" on the other. "file not found" lacks the word model and stays
  // unclassified, as does output that is not UTF-8.
  const Case cases[] = {
      {{1, "status 401", "then 429"}, kSignIn, PersonalFailureClass::sign_in_required},
      {{1, "", "Unauthorized"}, kSignIn, PersonalFailureClass::sign_in_required},
      {{1, "Please Log In", ""}, kSignIn, PersonalFailureClass::sign_in_required},
      {{1, "RATE LIMIT exceeded", ""}, kRateLimited, PersonalFailureClass::rate_limited},
      {{1, "Model grok-9", "was not found"},
       kModelUnavailable,
       PersonalFailureClass::model_unavailable},
      {{1, "model not supported", ""}, kModelUnavailable, PersonalFailureClass::model_unavailable},
      {{1, "file not found", ""}, kNoAnswer, PersonalFailureClass::no_usable_answer},
      {{1, "\xff\xfe", ""}, kNoAnswer, PersonalFailureClass::no_usable_answer},
  };
  for (const Case& c : cases) {
    const PersonalFailure failure = classify_grok_failure(c.output);
    EXPECT_EQ(failure.message(), c.sentence) << c.output.standard_output;
    EXPECT_EQ(failure.failure_class(), c.failure_class) << c.output.standard_output;
  }
}

}  // namespace grok_test
}  // namespace
}  // namespace tessaline::personal_ai
