// The Codex and Grok clients' discovery under a temporary HOME, the run
// directory, the reduced child environment, the acceptance rules for the
// probes' captured output and the Codex exec command with its catalogue
// file.
#include "src/terminal/personal/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/client_home.h"

namespace tessaline::personal_ai {
namespace {
namespace cli_test {

namespace fs = std::filesystem;

// Expected word for word wherever the Codex side refuses: a wrong version, an unset HOME, a run
// directory that can't be made, an unreadable feature list or catalogue, and a second write of the
// catalogue file. Changing the sentence in the client code breaks all of these checks together.
constexpr const char* kCodexUnverified =
    "Embedded Codex requires verified official client 0.163.0. Install a supported client or open "
    "Codex in Connections.";
constexpr const char* kGrokUnverified =
    "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a supported "
    "official client yourself, then retry; no automatic update is performed.";
constexpr const char* kCodexSignIn =
    "Sign in through the official Codex client in Connections, then retry analysis.";

using ClientDiscovery = test_support::ClientHomeTest;
using CodexInvocation = test_support::ClientHomeTest;

TEST_F(ClientDiscovery, CandidatesInOrderRegularFilesOnly) {
  EXPECT_EQ(find_codex_executable(), std::nullopt);
  EXPECT_EQ(find_grok_executable(), std::nullopt);
  // A directory named like the client does not count; a later candidate
  // that is a file does.
  fs::create_directories(home() / ".local/share/tessaline/codex-0.163.0/node_modules/.bin/codex");
  // The directory made above sits at a candidate path that is tried before `.local/bin`. A finder
  // that only asked whether the path exists would answer that directory instead of this file.
  const fs::path local = install(".local/bin/codex");
  EXPECT_EQ(find_codex_executable(), local);
  const fs::path pinned = install(".local/share/tessaline/grok-1.0.62/grok");
  // Both Grok files now exist, so the next check is about order: the version-pinned path wins over
  // `.grok/bin`.
  install(".grok/bin/grok");
  EXPECT_EQ(find_grok_executable(), pinned);
  // A link to a regular file counts.
  fs::remove(pinned);
  // The link's target lies outside the candidate paths, and the answer must be the link's own
  // path, not the resolved one. `.grok/bin/grok` is still installed, so a finder that rejected
  // links would answer that file and fail here.
  const fs::path target = install("elsewhere/grok-build");
  fs::create_symlink(target, pinned);
  EXPECT_EQ(find_grok_executable(), pinned);
}

TEST_F(ClientDiscovery, DistributionDirectoryComesAfterTheFixedOnes) {
  const fs::path codex = install_system("/usr/bin/codex");
  const fs::path grok = install_system("/usr/bin/grok");
  EXPECT_EQ(find_codex_executable(), codex);
  EXPECT_EQ(find_grok_executable(), grok);
  // The `/usr/bin` files stay in place, so the second pair of answers can change only because
  // `/usr/local/bin` and `/opt/homebrew/bin` are tried earlier.
  const fs::path local = install_system("/usr/local/bin/codex");
  const fs::path homebrew = install_system("/opt/homebrew/bin/grok");
  EXPECT_EQ(find_codex_executable(), local);
  EXPECT_EQ(find_grok_executable(), homebrew);
}

// The system-wide clients are installed on purpose. They need no HOME to be located, so finding
// nothing shows that an unset HOME ends discovery as a whole and does not merely drop the
// candidates below it.
TEST_F(ClientDiscovery, HomeUnsetFindsNothingAndBuildsNoEnvironment) {
  install(".local/bin/codex");
  install_system("/usr/bin/codex");
  install_system("/usr/bin/grok");
  ::unsetenv("HOME");
  EXPECT_EQ(find_codex_executable(), std::nullopt);
  EXPECT_EQ(find_grok_executable(), std::nullopt);
  const auto command = personal_cli_environment("/x/codex", temporary());
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), kCodexUnverified);
}

TEST_F(ClientDiscovery, PathIsNeverSearched) {
  // A client planted on PATH is not a candidate.
  const fs::path planted = install("planted/codex");
  install("planted/grok");
  ::setenv("PATH", planted.parent_path().c_str(), 1);
  // The planted files are regular files that would pass the file check, so only their location
  // keeps them out.
  EXPECT_EQ(find_codex_executable(), std::nullopt);
  EXPECT_EQ(find_grok_executable(), std::nullopt);
}

TEST_F(ClientDiscovery, RunDirectoryIsFreshAndRemovedWithItsHolder) {
  // Declared outside the inner block because the path is needed after the holder has been
  // destroyed.
  fs::path kept;
  {
    auto directory = create_personal_run_dir();
    ASSERT_TRUE(directory);
    kept = directory->path();
    EXPECT_EQ(kept.parent_path(), temporary());
    const std::string name = kept.filename().string();
    // 18 is the length of the prefix checked on the next line, which leaves 36 characters for the
    // part that differs between runs. Only the length of that part is checked, not its form.
    ASSERT_EQ(name.size(), 18u + 36u);
    EXPECT_TRUE(name.starts_with("varex-personal-ai-"));
    // Leaves the directory non-empty, so its removal has to be recursive; a plain remove would
    // fail on it. The stream is a temporary and closes at the end of this statement, before the
    // holder goes.
    std::ofstream(kept / "models.json") << "{}";
  }
  EXPECT_FALSE(fs::exists(kept));
  // A temporary directory that is gone makes creation fail.
  ::setenv("TMPDIR", (root.path() / "missing").c_str(), 1);
  // TMPDIR is read again on this call, and a missing parent is not created on the way.
  const auto failed = create_personal_run_dir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kCodexUnverified);
}

TEST_F(ClientDiscovery, ChildEnvironmentHoldsOnlyItsFourVariables) {
  ::setenv("HTTPS_PROXY", "http://proxy.example.test", 1);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  // The proxy and key variables set above are in the parent's environment, so an inherited or
  // copied environment would show them in the comparison below.
  const auto command = personal_cli_environment("/x/codex", temporary());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/x/codex");
  EXPECT_TRUE(command->arguments.empty());
  ASSERT_TRUE(command->environment);
  // A vector of pairs compares in order, so the position of each variable is fixed too. The exec
  // command test relies on this when it reads TMPDIR at index 3. PATH is built from HOME and fixed
  // directories, never from the parent's PATH.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"HOME", home().string()},
      {"PATH", home().string() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "en_US.UTF-8"},
      {"TMPDIR", temporary().string()}};
  EXPECT_EQ(*command->environment, expected);
  EXPECT_EQ(command->working_directory, temporary().string());
  // The prompt reaches the client through standard input: the exec arguments end in `-`, so the
  // child needs a pipe there.
  EXPECT_TRUE(command->standard_input_pipe);
}

TEST_F(ClientDiscovery, CapturedOutputChecks) {
  // One row shape serves all three checks; `accepted` says whether the check returns a value, and
  // a refused row must also carry that check's own sentence.
  struct Case {
    const char* name;
    int exit_code;
    std::string out;
    std::string err;
    bool accepted;
  };
  // Blanks around the text are dropped and the remainder must match as a whole, so `0.163.0 beta`
  // fails although it starts correctly. Standard error is ignored here, unlike in the Grok check,
  // but a non-zero exit refuses even the right text.
  const Case codex_versions[] = {
      {"trailing line feed", 0, "codex-cli 0.163.0\n", "", true},
      {"blanks around", 0, "  codex-cli 0.163.0 \t\n", "", true},
      {"warning on standard error", 0, "codex-cli 0.163.0", "warning: old config", true},
      {"other patch", 0, "codex-cli 0.163.1", "", false},
      {"text after", 0, "codex-cli 0.163.0 beta", "", false},
      {"empty", 0, "", "", false},
      {"exit 1", 1, "codex-cli 0.163.0", "", false},
      {"not UTF-8", 0, "codex-cli 0.163.0\xff", "", false},
  };
  for (const Case& c : codex_versions) {
    const auto checked = check_codex_version({c.exit_code, c.out, c.err});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), kCodexUnverified) << c.name;
    }
  }
  // Standard error must be completely empty: a single blank refuses, so it is not trimmed as
  // standard output is. The build identifier in parentheses belongs to the match, and one changed
  // digit is enough to fail.
  const Case grok_versions[] = {
      {"exact", 0, "grok 1.0.62 (1474f9cbdd91)\n", "", true},
      {"any standard error", 0, "grok 1.0.62 (1474f9cbdd91)\n", " ", false},
      {"other build", 0, "grok 1.0.62 (1474f9cbdd92)", "", false},
      {"exit 2", 2, "grok 1.0.62 (1474f9cbdd91)", "", false},
  };
  for (const Case& c : grok_versions) {
    const auto checked = check_grok_version({c.exit_code, c.out, c.err});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), kGrokUnverified) << c.name;
    }
  }
  // The match ignores letter case and accepts the phrase from either stream. "Not logged in"
  // contains "logged in", so a bare substring search would accept it; the negative form has to be
  // ruled out as well.
  const Case sign_ins[] = {
      {"capitals", 0, "LOGGED IN using ChatGPT\n", "", true},
      {"standard error only", 0, "", "Logged in using an API key", true},
      {"not logged in", 0, "Not logged in\n", "", false},
      {"not logged in in capitals", 0, "NOT LOGGED IN", "", false},
      {"empty", 0, "", "", false},
      {"exit 1", 1, "Logged in", "", false},
  };
  for (const Case& c : sign_ins) {
    const auto checked = check_codex_sign_in({c.exit_code, c.out, c.err});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), kCodexSignIn) << c.name;
      // The class lets a caller tell a missing sign-in from an unsupported client without
      // comparing sentences.
      EXPECT_EQ(checked.error().failure_class(), PersonalFailureClass::sign_in_required);
    }
  }
}

TEST_F(CodexInvocation, FeatureList) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<std::string>> overrides;  // nothing: refused
  };
  std::string many;
  // Builds f0 to f510, which is 511 valid lines. With `view_image` added the list holds 512
  // entries, the largest accepted number, and one further line makes 513.
  for (int i = 0; i < 511; ++i) {
    many += 'f';
    many += std::to_string(i);
    many += " stable true\n";
  }
  const std::string at_limit = many + "view_image stable true\n";
  // In the skipping row, `removed` or `deprecated` drops a line whichever of the three columns it
  // stands in. Repeated names are kept, so two `view_image` lines give two overrides, and a
  // feature already listed as false still gets one. The hyphen row also holds a good `view_image`
  // line, so its refusal comes from the bad name alone: one bad name refuses the whole list
  // instead of being skipped.
  const Case cases[] = {
      {"view_image alone", "view_image stable true\n",
       std::vector<std::string>{"features.view_image=false"}},
      {"skips short, removed and deprecated lines",
       "two tokens\n\nold_thing removed false\nx deprecated false\nremoved stable true\n"
       "y stable deprecated\nview_image experimental false\nview_image experimental false\n",
       std::vector<std::string>{"features.view_image=false", "features.view_image=false"}},
      {"Unicode blanks split tokens", "view_image\u3000stable\u00a0true\r\n",
       std::vector<std::string>{"features.view_image=false"}},
      {"no view_image", "shell_tool stable true\n", std::nullopt},
      {"upper-case name", "View_image stable true\n", std::nullopt},
      {"hyphen in name", "view-image stable true\nview_image stable true\n", std::nullopt},
      {"not UTF-8", "view_image stable true\n\xc3", std::nullopt},
      {"512 accepted", at_limit, std::nullopt},
      {"513 refused", at_limit + "extra stable true\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_codex_feature_overrides(c.bytes);
    // This row's empty `overrides` does not mean refused; it avoids spelling out 512 strings. The
    // branch has to come before the general comparison, which would read the empty value as an
    // expected refusal.
    if (std::string_view(c.name) == "512 accepted") {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(read->size(), 512u);
      continue;
    }
    ASSERT_EQ(read.has_value(), c.overrides.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(*read, *c.overrides) << c.name;
    } else {
      EXPECT_EQ(read.error().message(), kCodexUnverified) << c.name;
    }
  }
  // The same bytes are accepted in the table above, so the exit code alone causes this refusal.
  EXPECT_FALSE(read_codex_feature_output({1, "view_image stable true\n", ""}));
}

TEST_F(CodexInvocation, ModelCatalogue) {
  const auto read = read_codex_models(
      R"( {"fetched":1,"models":[{"slug":"gpt-ü","tool_mode":"agent","x":1},{"slug":"b"}]} )");
  ASSERT_TRUE(read);
  // Members keep their order. A forced member that is already present is overwritten where it
  // stands, as `tool_mode` in the first model shows, and absent ones are appended in a fixed
  // order. Unrelated members such as `fetched` and `x` pass through unchanged.
  EXPECT_EQ(read->dump(),
            R"({"fetched":1,"models":[{"slug":"gpt-ü","tool_mode":"direct","x":1,)"
            R"("shell_type":"disabled","apply_patch_tool_type":null,)"
            R"("experimental_supported_tools":[],"supports_search_tool":false,)"
            R"("multi_agent_version":null},{"slug":"b","shell_type":"disabled",)"
            R"("apply_patch_tool_type":null,"experimental_supported_tools":[],)"
            R"("tool_mode":"direct","supports_search_tool":false,"multi_agent_version":null}]})");
  // Left without its closing `]}` so that the same text can be closed at 4096 models, which is
  // accepted, or extended by one more, which is refused.
  std::string full = R"({"models":[)";
  for (int i = 0; i < 4096; ++i) {
    if (i > 0) full += ',';
    full += R"({"slug":"m)";
    full += std::to_string(i);
    full += "\"}";
  }
  EXPECT_TRUE(read_codex_models(full + "]}"));
  // `a\tb` stands in a raw string, so the JSON parser decodes the escape to a tab, while U+0085
  // arrives as its encoded character. Both are control characters, and both are refused in a slug.
  // One bad entry refuses the catalogue, and so does text after the closing brace.
  const std::string refused[] = {
      R"({"models":[]})",
      full + R"(,{"slug":"one-more"}]})",
      R"({"models":[{"slug":"a\tb"}]})",
      "{\"models\":[{\"slug\":\"a\u0085b\"}]}",
      R"({"models":[{"slug":""}]})",
      R"({"models":[{"name":"a"}]})",
      R"({"models":[1]})",
      R"({"models":{}})",
      R"([{"slug":"a"}])",
      R"({"models":[{"slug":"a"}]} x)",
  };
  for (const std::string& bytes : refused) {
    const auto refused_read = read_codex_models(bytes);
    // Cuts the failure text short, since one of these inputs holds 4097 models.
    ASSERT_FALSE(refused_read) << bytes.substr(0, 80);
    EXPECT_EQ(refused_read.error().message(), kCodexUnverified);
  }
}

TEST_F(CodexInvocation, ExecCommandAndItsCatalogueFile) {
  auto directory = create_personal_run_dir();
  ASSERT_TRUE(directory);
  // Copied now because the holder is moved into `run` below; from then on `run` keeps the
  // directory alive.
  const fs::path run_path = directory->path();
  CodexRun run{"/opt/codex/bin/codex",
               std::move(*directory),
               {"features.view_image=false", "features.shell=false"},
               *read_codex_models(R"({"models":[{"slug":"Big"},{"slug":"big","extra":[1]}]})")};

  // Letter case counts.
  const auto missing = run_codex_analysis(run, "BIG");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure_class(), PersonalFailureClass::model_unavailable);
  // The model is looked up before anything is written. A file left behind here would make the next
  // call fail, because the catalogue may be written only once per run.
  EXPECT_FALSE(fs::exists(run_path / "models.json"));

  const auto command = run_codex_analysis(run, "big");
  ASSERT_TRUE(command) << command.error().message();
  std::ifstream file(run_path / "models.json");
  const std::string written((std::istreambuf_iterator<char>(file)), {});
  // Only the chosen model reaches the file: `Big` is gone, while `extra` survives beside the
  // forced members.
  EXPECT_EQ(written,
            R"({"models":[{"slug":"big","extra":[1],"shell_type":"disabled",)"
            R"("apply_patch_tool_type":null,"experimental_supported_tools":[],)"
            R"("tool_mode":"direct","supports_search_tool":false,"multi_agent_version":null}]})");
  struct stat info {};
  ASSERT_EQ(::stat((run_path / "models.json").c_str(), &info), 0);
  // The mask strips the file type bits from `st_mode`; what remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string dir = run_path.string();
  // The comparison covers order as well as content. String values in the `-c` pairs carry their
  // own double quotes, while booleans, numbers and `{}` stand bare. The run's feature overrides
  // follow the fixed settings, and the `-` for standard input comes last.
  std::vector<std::string> expected{"exec",
                                    "--ignore-user-config",
                                    "--ignore-rules",
                                    "--strict-config",
                                    "--ephemeral",
                                    "--skip-git-repo-check",
                                    "-s",
                                    "read-only",
                                    "--json",
                                    "-C",
                                    dir,
                                    "-m",
                                    "big",
                                    "-c",
                                    "model_catalog_json=\"" + dir + "/models.json\"",
                                    "-c",
                                    "instructions=\"" + std::string(kAssistantInstructions) + "\"",
                                    "-c",
                                    R"(web_search="disabled")",
                                    "-c",
                                    "tools.update_plan.enabled=false",
                                    "-c",
                                    "tools.experimental_request_user_input.enabled=false",
                                    "-c",
                                    "skills.include_instructions=false",
                                    "-c",
                                    "project_doc_max_bytes=0",
                                    "-c",
                                    "mcp_servers={}",
                                    "-c",
                                    R"(approval_policy="never")",
                                    "-c",
                                    "analytics.enabled=false",
                                    "-c",
                                    "feedback.enabled=false",
                                    "-c",
                                    R"(shell_environment_policy.inherit="none")",
                                    "-c",
                                    "features.view_image=false",
                                    "-c",
                                    "features.shell=false",
                                    "-"};
  EXPECT_EQ(command->arguments, expected);
  EXPECT_EQ(command->program, "/opt/codex/bin/codex");
  ASSERT_TRUE(command->environment);
  ASSERT_EQ(command->environment->size(), 4u);
  // TMPDIR is the run directory itself, not its parent, so temporary files the client places there
  // are removed with the run.
  EXPECT_EQ((*command->environment)[3], (std::pair<std::string, std::string>{"TMPDIR", dir}));
  EXPECT_EQ(command->working_directory, dir);
  // Pins the length of the instructions, so an edit that changes it fails here even though the
  // argument list above follows the constant.
  EXPECT_EQ(kAssistantInstructions.size(), 301u);

  // The catalogue file is written once per run.
  const auto again = run_codex_analysis(run, "big");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kCodexUnverified);
}

TEST_F(CodexInvocation, CatalogueProbeCommandLines) {
  const fs::path dir = temporary();
  // The Codex road tests script their answers under these same argument lists joined with spaces,
  // such as `login status`, so a change here has to be carried over there.
  EXPECT_EQ(codex_version_probe("/c", dir)->arguments, std::vector<std::string>{"--version"});
  EXPECT_EQ(codex_sign_in_probe("/c", dir)->arguments,
            (std::vector<std::string>{"login", "status"}));
  EXPECT_EQ(codex_feature_probe("/c", dir)->arguments,
            (std::vector<std::string>{"features", "list"}));
  EXPECT_EQ(codex_model_probe("/c", dir)->arguments,
            (std::vector<std::string>{"debug", "models", "--bundled"}));
}

// A missing member, the string "false" and an object wrapped in an array all count as not
// reported. Only a definite boolean false is taken as logged out.
TEST(ClientStatusLoggedOut, OnlyAnObjectWithFalse) {
  EXPECT_TRUE(reports_logged_out(Json::parse(R"({"loggedIn":false,"x":1})")));
  EXPECT_FALSE(reports_logged_out(Json::parse(R"({"loggedIn":"false"})")));
  EXPECT_FALSE(reports_logged_out(Json::parse(R"({"loggedIn":true})")));
  EXPECT_FALSE(reports_logged_out(Json::parse(R"({})")));
  EXPECT_FALSE(reports_logged_out(Json::parse(R"([{"loggedIn":false}])")));
}

}  // namespace cli_test
}  // namespace
}  // namespace tessaline::personal_ai
