// "desktop_client_status" and "desktop_client_open" through the dispatch of
// the headless application, against a hosted API peer on the development
// origin's port 8787 (the directory holds ctest's lock on it) and fake
// clients under a temporary HOME.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store_memory.h"
#include "src/client_connections/open.h"
#include "src/desktop_api.h"
#include "src/lib/dispatch.h"
#include "tests/lib/headless_app.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/client_home.h"

namespace tessaline::client_connections {
namespace {
namespace client_commands_test {

namespace fs = std::filesystem;

// Serves as the API base address and as the origin argument in the calls; the port is the peer's,
// so these have to change together.
constexpr const char* kOrigin = "http://127.0.0.1:8787";

// Stands in for starting a client: it keeps the arguments and answers only whether an executable
// was handed over, so no process starts and tests can check both.
class RecordingLauncher final : public ClientLauncher {
 public:
  Result<Json> launch(Client, const std::optional<fs::path>& executable,
                      const std::vector<std::string>& arguments) const override {
    launched.push_back(arguments);
    return Json(executable ? "started" : "missing");
  }
  // Mutable because the overridden launch is const.
  mutable std::vector<std::vector<std::string>> launched;
};

class ClientCommandsTest : public test_support::ClientHomeTest {
 protected:
  void SetUp() override {
    ClientHomeTest::SetUp();
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    // A fatal failure here skips the test body but not TearDown, where resetting the still empty
    // app does nothing.
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    lib::StartupParts parts;
    // The lambdas keep this, and the client options hold a pointer to saved_store, so the
    // fixture's members must outlive app.
    parts.new_desktop_api_client = [this] {
      desktop_api::ClientOptions options;
      options.credential_store = &saved_store;
      options.api_base_url = kOrigin;
      return desktop_api::DesktopApiClient::make(std::move(options));
    };
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      shell::AppContext context;
      context.identifier = "com.varexworks.desktop";
      return context;
    };
    // Starts from the program's own services and replaces just the launcher, so the calls run the
    // program's command handlers up to the point of launch.
    lib::CommandServices services = lib::program_command_services();
    services.client_launcher = &launcher;
    table = lib::build_command_table(services);
    parts.command_handler = [this](const shell::AppHandle& handle, shell::Invoke& call) {
      return lib::dispatch_with(table, handle, call);
    };
    app = std::make_unique<test_support::HeadlessApp>(std::move(parts));
  }
  void TearDown() override {
    // The app goes first, while the peer, store, launcher and table it uses still exist.
    app.reset();
    peer.stop();
  }

  void install(const std::string& name, const std::string& body) { install_client(name, body); }
  // Needs a running app: the peer issues the session, and its cookie goes straight into the app's
  // API client without a login exchange.
  void sign_in() {
    auto& api = app->handle().state<desktop_api::DesktopApiClient>();
    const std::string cookie = "quarrymint_session=" + peer.issue_session("user-1");
    ASSERT_TRUE(api.apply_session_change(SecretString(cookie), false, 0));
  }
  test_support::Answer call(const std::string& command, const Json& args,
                            std::optional<std::string> window = "main") {
    return app->call(command, args.dump(), std::move(window));
  }

  test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore saved_store;
  RecordingLauncher launcher;
  lib::CommandTable table;
  std::unique_ptr<test_support::HeadlessApp> app;
};

using ClientStatusCommand = ClientCommandsTest;
using ClientOpenCommand = ClientCommandsTest;

TEST_F(ClientStatusCommand, AnswersTheProbedState) {
  install("codex", "echo 'Logged in using ChatGPT'");
  const Json args = {{"origin", kOrigin}, {"client", "codex"}};
  // The fake is already installed, so this answer shows that a missing session is refused before
  // any probed state is returned.
  EXPECT_EQ(call("desktop_client_status", args).value, "Terminal metadata request denied (401).");
  sign_in();
  const auto answer = call("desktop_client_status", args);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(), R"({"installed":true,"state":"connected"})");
  // Only codex has a fake in this test, so aws gives the not-installed answer.
  EXPECT_EQ(call("desktop_client_status", {{"origin", kOrigin}, {"client", "aws"}}).value.dump(),
            R"({"installed":false,"state":"not_installed"})");
  // The profile rule holds for every client, before the probe.
  EXPECT_EQ(
      call("desktop_client_status", {{"origin", kOrigin}, {"client", "codex"}, {"profile", "a/b"}})
          .value,
      "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.");
  EXPECT_EQ(call("desktop_client_status", {{"origin", kOrigin}, {"client", "grok"}}).value,
            "Use Test connection in the terminal Grok account panel.");
  // Same arguments and session as the successful call; only the window label differs, so the
  // refusal rests on it.
  EXPECT_EQ(call("desktop_client_status", args, "other").value,
            "Connections require the main window.");
  // Client names are case-sensitive: codex is accepted above, while Codex fails as an unknown
  // variant.
  const auto unknown_client =
      call("desktop_client_status", {{"origin", kOrigin}, {"client", "Codex"}});
  EXPECT_FALSE(unknown_client.ok);
  EXPECT_NE(unknown_client.value.get<std::string>().find("unknown variant `Codex`"),
            std::string::npos)
      << unknown_client.value.dump();
}

TEST_F(ClientOpenCommand, HandsTheArgumentsToTheLauncher) {
  sign_in();
  install("gh", "exit 0");
  const auto answer = call("desktop_client_open",
                           {{"origin", kOrigin}, {"client", "github"}, {"action", "launch"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, "started");
  EXPECT_EQ(call("desktop_client_open",
                 {{"origin", kOrigin}, {"client", "aws"}, {"action", "login"}, {"profile", "a/b"}})
                .value,
            "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.");
  EXPECT_EQ(
      call("desktop_client_open", {{"origin", kOrigin}, {"client", "codex"}, {"action", "Login"}})
          .value,
      "Unsupported client action.");
  // No aws fake is installed, yet the launcher is still called, without an executable, and answers
  // missing.
  EXPECT_EQ(
      call("desktop_client_open", {{"origin", kOrigin}, {"client", "aws"}, {"action", "configure"}})
          .value,
      "missing");
  // Four calls, two launches: the bad profile and the bad action are refused before the launcher,
  // which leaves the github call and the aws configure call.
  ASSERT_EQ(launcher.launched.size(), 2u);
  EXPECT_EQ(launcher.launched[0], (std::vector<std::string>{"repo", "list", "--limit", "20"}));
  // The request named no profile, so default is filled in.
  EXPECT_EQ(launcher.launched[1],
            (std::vector<std::string>{"configure", "sso", "--profile", "default"}));
}

}  // namespace client_commands_test
}  // namespace
}  // namespace tessaline::client_connections
