// The client actions: which actions each client accepts and the argument
// list each stands for, the AWS profile rule before the search, and what
// this platform's launcher answers for an installed and a missing client.
#include "src/client_connections/open.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_home.h"

namespace tessaline::client_connections {
namespace {
namespace open_test {

namespace fs = std::filesystem;

// These sentences are compared whole with the error messages, so rewording one in the client code
// fails the tests here until its copy is changed too.
constexpr const char* kUnsupported = "Unsupported client action.";
constexpr const char* kBadProfile =
    "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.";
constexpr const char* kMacOnly = "Client sign-in launch is currently supported on macOS.";
// The platform launcher answers this when it is handed no executable and kMacOnly when it is
// handed one, so the sentence shows how the search ended.
constexpr const char* kInstallFirst =
    "Install the official client first, then refresh connections.";

// Records each launch it is asked for and answers that it started.
class RecordingLauncher final : public ClientLauncher {
 public:
  // One call as the launcher saw it. An empty executable means the search found no client, which
  // is different from an empty path.
  struct Launch {
    Client client;
    std::optional<fs::path> executable;
    std::vector<std::string> arguments;
  };
  Result<Json> launch(Client client, const std::optional<fs::path>& executable,
                      const std::vector<std::string>& arguments) const override {
    // Copies are kept because the arguments arrive by reference and are inspected only after
    // open_client has returned.
    launches.push_back({client, executable, arguments});
    return Json("started");
  }
  // Mutable because launch is const in the interface, yet each call has to be recorded.
  mutable std::vector<Launch> launches;
};

class ClientOpenTest : public test_support::ClientHomeTest {
 protected:
  // Returns the installed path, so a test can compare it with the executable the launcher
  // received.
  fs::path install(const std::string& name) { return install_client(name); }
};

using List = std::vector<std::string>;

TEST_F(ClientOpenTest, ActionsAndTheirArgumentLists) {
  struct Case {
    Client client;
    const char* action;
    // An empty list is not a refusal: Claude's "launch" is accepted and runs the client with no
    // arguments, while "configure" yields nothing.
    std::optional<List> arguments;  // nothing: refused
  };
  // Actions match exactly. "Login", "LAUNCH" and "login " with its trailing space are refused like
  // unknown words, and so is an action that only another client has, such as "configure" for
  // GitHub.
  const Case cases[] = {
      {Client::claude, "login", List{"auth", "login"}},
      {Client::claude, "launch", List{}},
      {Client::claude, "configure", std::nullopt},
      {Client::codex, "login", List{"login"}},
      {Client::codex, "launch", List{}},
      {Client::codex, "Login", std::nullopt},
      {Client::codex, "", std::nullopt},
      {Client::codex, "login ", std::nullopt},
      {Client::grok, "login", List{"--no-auto-update", "login"}},
      {Client::grok, "launch", std::nullopt},
      {Client::grok, "configure", std::nullopt},
      {Client::github, "login",
       List{"auth", "login", "--hostname", "github.com", "--git-protocol", "https", "--web"}},
      {Client::github, "launch", List{"repo", "list", "--limit", "20"}},
      {Client::github, "configure", std::nullopt},
      {Client::aws, "login", List{"sso", "login"}},
      {Client::aws, "launch", List{"sts", "get-caller-identity", "--no-cli-pager"}},
      {Client::aws, "configure", List{"configure", "sso"}},
      {Client::aws, "LAUNCH", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto arguments = client_action_arguments(c.client, c.action);
    const std::string label = std::string(desktop_api::client_name(c.client)) + " " + c.action;
    // Stops the test on a mismatch, since the branch below dereferences both optionals after
    // testing only one of them.
    ASSERT_EQ(arguments.has_value(), c.arguments.has_value()) << label;
    if (arguments) {
      EXPECT_EQ(*arguments, *c.arguments) << label;
    } else {
      EXPECT_EQ(arguments.error().message, kUnsupported) << label;
    }
  }
}

TEST_F(ClientOpenTest, TheLauncherReceivesTheFullList) {
  RecordingLauncher launcher;
  const fs::path aws = install("aws");
  // With no profile given, AWS falls back to "default": the "sso login" list grows to "sso login
  // --profile default", as checked below.
  EXPECT_EQ(*open_client(Client::aws, "login", std::nullopt, launcher), Json("started"));
  EXPECT_EQ(*open_client(Client::aws, "configure", std::string("ops-1"), launcher),
            Json("started"));
  // The profile is not looked at for other clients; a missing client is
  // still handed to the launcher, which answers for it.
  EXPECT_EQ(*open_client(Client::codex, "launch", std::string("a b"), launcher), Json("started"));
  // Has to stop the test when it fails, because the indexing below would run past the end of the
  // vector.
  ASSERT_EQ(launcher.launches.size(), 3u);
  EXPECT_EQ(launcher.launches[0].executable, aws);
  EXPECT_EQ(launcher.launches[0].arguments, (List{"sso", "login", "--profile", "default"}));
  EXPECT_EQ(launcher.launches[1].arguments, (List{"configure", "sso", "--profile", "ops-1"}));
  EXPECT_EQ(launcher.launches[2].client, Client::codex);
  EXPECT_EQ(launcher.launches[2].executable, std::nullopt);
  EXPECT_EQ(launcher.launches[2].arguments, List{});
}

TEST_F(ClientOpenTest, RefusalsComeBeforeTheSearch) {
  RecordingLauncher launcher;
  // Refused although `aws` is not installed (it may be on PATH).
  for (const char* bad : {"a/b", "", "a b"}) {
    const auto refused = open_client(Client::aws, "login", std::string(bad), launcher);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, kBadProfile) << bad;
  }
  // Action and profile are both wrong here, and the action's sentence comes back, so the action is
  // judged before the profile.
  const auto refused = open_client(Client::aws, "Login", std::string("a/b"), launcher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kUnsupported);
  EXPECT_TRUE(launcher.launches.empty());
}

TEST_F(ClientOpenTest, ThisPlatformStartsNoClient) {
  const ClientLauncher& launcher = platform_client_launcher();
  install("codex");
  const auto found = open_client(Client::codex, "login", std::nullopt, launcher);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, kMacOnly);
  // The test installs only codex, so the search for GitHub's client comes back empty and the
  // answer changes.
  const auto missing = open_client(Client::github, "login", std::nullopt, launcher);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kInstallFirst);
  // An invalid profile for codex reaches the search.
  const auto codex_profile = open_client(Client::codex, "launch", std::string("a/b"), launcher);
  ASSERT_FALSE(codex_profile);
  EXPECT_EQ(codex_profile.error().message, kMacOnly);
  ::unsetenv("HOME");
  // The codex script is still on disk, but without HOME the search does not find it, so the answer
  // moves from kMacOnly to kInstallFirst.
  const auto no_home = open_client(Client::codex, "login", std::nullopt, launcher);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message, kInstallFirst);
}

}  // namespace open_test
}  // namespace
}  // namespace tessaline::client_connections
