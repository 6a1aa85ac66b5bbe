// The two secure-network commands against the hosted API peer on the
// development origin: the account checks around the status read and the
// app directory check of the open command.
#include "src/secure_network/commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::secure_network {
namespace {
namespace commands_test {

constexpr const char* kOrigin = "http://127.0.0.1:8787";

// The fixture runs a live peer on a fixed port, so two of these tests cannot run side by side on
// one host. Client, opener and app directory all come from the temporary directory, which keeps
// the answers independent of what the machine has installed.
class SecureNetworkStatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    peer.add_account({"user-2", "bob@example.test", "pw-bob"});
    // A fatal failure here makes the test framework skip the test body, so no test runs with a
    // null client. TearDown still runs.
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    desktop_api::ClientOptions client_options;
    client_options.credential_store = &store;
    client_options.api_base_url = kOrigin;
    client_options.http.connect_timeout = std::chrono::milliseconds(2'000);
    client_options.http.low_speed_time = std::chrono::seconds(2);
    client = desktop_api::DesktopApiClient::make(std::move(client_options)).value();
    // Nothing exists at this path or at the app directory below, so "not installed" is the
    // starting state until a test creates the files.
    options.status.candidates = {dir.path() / "none"};
    options.app_directory = dir.path() / "Tailscale.app";
  }
  void TearDown() override { peer.stop(); }

  // The peer issues the session and the client then adopts its cookie under the generation it
  // holds at that moment. A second call with another account is therefore an account switch.
  void sign_in(const char* account) {
    const std::string cookie = "quarrymint_session=" + peer.issue_session(account);
    ASSERT_TRUE(
        client->apply_session_change(SecretString(cookie), false, client->account_generation()));
  }
  // A client that prints a connected status; `during` runs its own line.
  void install_client(const std::string& extra = "") {
    const auto path = dir.path() / "tailscale";
    std::ofstream(path) << "#!/bin/sh\n"
                        << extra << "\n"
                        << "echo '{\"BackendState\":\"Running\",\"Self\":{\"Online\":true},"
                           "\"CurrentTailnet\":{\"Name\":\"example.ts.net\"},\"Peer\":{}}'\n";
    ::chmod(path.c_str(), 0755);
    options.status.candidates = {path};
  }
  std::string status_answer(const char* label = "main") {
    const auto answer = secure_network_status_now(shell::Window{label}, *client, kOrigin, options);
    return answer ? answer->dump() : answer.error().message;
  }

  test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore store;
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  test_support::TempDir dir;
  CommandOptions options;
};

TEST_F(SecureNetworkStatusCommand, NotInstalledAfterBothAccountChecks) {
  sign_in("user-1");
  // The peer's record is emptied after the sign-in, so the count below covers the status command
  // alone.
  peer.clear_requests();
  EXPECT_EQ(status_answer(),
            R"({"installed":false,"state":"not_installed","tailnet":null,"peers":[]})");
  std::size_t me = 0;
  // The comparison adds 1 for a match and 0 otherwise. Two are expected: one account check before
  // the read and one after it.
  for (const auto& request : peer.requests()) me += request.path == "/api/auth/me";
  EXPECT_EQ(me, 2u);
}

TEST_F(SecureNetworkStatusCommand, ConnectedStatus) {
  sign_in("user-1");
  install_client();
  EXPECT_EQ(status_answer(),
            R"({"installed":true,"state":"connected","tailnet":"example.ts.net","peers":[]})");
}

TEST_F(SecureNetworkStatusCommand, OtherWindowsAndSignedOutRunNothing) {
  const auto marker = dir.path() / "ran";
  // The script leaves this file behind when it runs, so its absence shows that the client was not
  // started.
  install_client("touch '" + marker.string() + "'");
  sign_in("user-1");
  // The window label is compared with its case: "Main" is refused although "main" is accepted.
  EXPECT_EQ(status_answer("Main"), "Connections require the main window.");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto open = secure_network_open_now(shell::Window{"other"}, *client, kOrigin, options);
  // The app directory does not exist here either, yet the window sentence is the answer, so the
  // window is checked first.
  EXPECT_EQ(open.error().message, "Connections require the main window.");
}

TEST_F(SecureNetworkStatusCommand, AnAccountSwitchDuringTheReadDiscardsTheStatus) {
  sign_in("user-1");
  // The client itself takes long enough for the switch to land in between.
  install_client("sleep 0.3");
  // The switch comes about 100 ms in, while the script sleeps for 300 ms, so the account checked
  // before the read is no longer the one found after it.
  std::thread switcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sign_in("user-2");
  });
  const std::string answer = status_answer();
  // The thread uses the fixture's peer and client, so it must be joined before they are destroyed.
  switcher.join();
  EXPECT_TRUE(answer == "Account changed." || answer == "Account changed. Retry.") << answer;
}

TEST_F(SecureNetworkStatusCommand, AReadFailureIsTheAnswer) {
  sign_in("user-1");
  install_client("exit 1");
  EXPECT_EQ(status_answer(),
            "Tailscale status unavailable. Open the official client and sign in to your "
            "approved tailnet.");
}

TEST_F(SecureNetworkStatusCommand, AnOutputHeldOpenPastTheDeadlineIsUnavailable) {
  sign_in("user-1");
  // A descendant in a session of its own keeps the output open; the client
  // prints its document and exits 0 once the descendant has left.
  const std::filesystem::path pid_file = dir.path() / "left.pid";
  // The inner shell writes its own process id and then becomes the sleep through exec, so the file
  // names the process that holds the output. The loop keeps the client alive until that id is
  // written.
  install_client("setsid sh -c 'echo $$ > \"" + pid_file.string() +
                 "\"; exec sleep 30' &\nwhile [ ! -s '" + pid_file.string() +
                 "' ]; do sleep 0.01; done");
  options.status.time_limit = std::chrono::milliseconds(300);
  const std::string answer = status_answer();
  std::ifstream in(pid_file);
  pid_t left = 0;
  in >> left;
  // The descendant would otherwise sleep on for up to 30 seconds. A failed read leaves 0, and kill
  // with 0 would signal the test's own process group, hence the guard.
  if (left > 0) ::kill(left, SIGKILL);
  EXPECT_EQ(answer, "Tailscale status unavailable.");
}

TEST_F(SecureNetworkStatusCommand, OpenWithoutTheAppStartsNothing) {
  sign_in("user-1");
  const auto open = secure_network_open_now(shell::Window{"main"}, *client, kOrigin, options);
  EXPECT_EQ(open.error().message, "Install the official Tailscale app first.");
}

TEST_F(SecureNetworkStatusCommand, OpenLaunchesTheAppForTheSameAccount) {
  sign_in("user-1");
  std::filesystem::create_directory(options.app_directory);
  const std::filesystem::path program = dir.path() / "open";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ::chmod(program.c_str(), 0700);
  options.opener = platform::make_spawn_program_opener(program.string());
  const auto open = secure_network_open_now(shell::Window{"main"}, *client, kOrigin, options);
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->dump(), R"({"opened":true})");
  // Rewriting an existing file keeps its mode, so the same opener path now runs a program that
  // fails. The app is still present, and the answer blames the launch rather than the
  // installation.
  std::ofstream(program) << "#!/bin/sh\nexit 1\n";
  EXPECT_EQ(
      secure_network_open_now(shell::Window{"main"}, *client, kOrigin, options).error().message,
      "Tailscale could not be opened.");
}

}  // namespace commands_test
}  // namespace
}  // namespace tessaline::secure_network
