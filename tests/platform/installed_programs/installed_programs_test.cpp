// The installed-program searches through the whole program: stand-ins for
// the AWS, Tailscale, Codex and Grok clients where Linux packages install
// them, in /usr/bin, which the test overlays (a read-only overlay over the
// real /usr/bin, in a mount namespace of the program's own, so /bin/sh and
// the rest stay) for one `tessaline --headless` signed in to the loopback
// development peer inside a throw-away keyring. The statuses answer
// installed, the assistant finds its clients and never starts them, and the
// Tailscale route's checks answer for a connected client and for one that
// is not.
#include "platform/installed_programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/child_process.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::platform::installed_programs {
namespace {
namespace installed_programs_test {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://localhost:8787";
constexpr const char* kRemoteId = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPeerUnavailable =
    "Required Tailscale peer is unavailable or your tailnet changed. Reconnect to the approved "
    "tailnet; no public fallback is allowed.";

Json scope() {
  return Json{{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
}

// The status document a Tailscale client prints: running and online on
// example.ts.net with the peer online, or stopped.
std::string tailscale_document(bool connected) {
  Json peer = {{"ID", "nPeer1"},
               {"HostName", "build-box"},
               {"TailscaleIPs", Json::array({"100.64.0.7"})},
               {"Online", true}};
  return Json{{"BackendState", connected ? "Running" : "Stopped"},
              {"Self", {{"Online", connected}}},
              {"CurrentTailnet", {{"Name", "example.ts.net"}}},
              {"Peer", {{"n1", peer}}}}
      .dump();
}

// The stand-ins, in a directory the overlay lays over /usr/bin. The
// Tailscale one prints the document the test keeps in `state`; the
// assistant's clients leave a mark when anything starts them.
void write_stand_ins(const fs::path& directory, const fs::path& state) {
  fs::create_directories(directory);
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(directory / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(directory / name, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  };
  script("aws", R"(echo '{"UserId":"u","Account":"1","Arn":"arn:aws:iam::1:user/a"}')");
  script("tailscale", "cat '" + (state / "tailscale.json").string() + "'");
  script("codex", "touch '" + (state / "codex-started").string() + "'; echo 'codex-cli 0.163.0'");
  script("grok",
         "touch '" + (state / "grok-started").string() + "'; echo 'grok 1.0.62 (1474f9cbdd91)'");
}

// One program with the overlay, driven a line at a time.
class Program {
 public:
  explicit Program(const fs::path& stand_ins)
      : child_({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t overlay overlay -o lowerdir=\"$1\":/usr/bin /usr/bin && exec \"$0\" "
                "--headless",
                test_support::binary_path("tessaline"), stand_ins.string()}) {}

  // The answer to the command, after `dialogs` answered its dialogs.
  Json call(const std::string& command, const Json& args, const std::vector<Json>& dialogs = {}) {
    const int id = ++next_id_;
    for (std::size_t index = 0; index < dialogs.size(); ++index) {
      const std::string dialog_id = "dialog-" + std::to_string(id) + "-" + std::to_string(index);
      child_.write_line(
          Json{{"id", dialog_id}, {"request", id}, {"dialog", dialogs[index]}}.dump());
      EXPECT_TRUE(answer_to(dialog_id).value("ok", false)) << command;
    }
    child_.write_line(
        Json{{"id", id}, {"window", "main"}, {"cmd", command}, {"args", args}}.dump());
    return answer_to(id);
  }
  // The value of an answer that must succeed.
  Json value(const std::string& command, const Json& args, const std::vector<Json>& dialogs = {}) {
    const Json answer = call(command, args, dialogs);
    EXPECT_TRUE(answer.value("ok", false)) << command << ": " << answer.dump();
    return answer.value("value", Json());
  }
  // The sentence of an answer that must fail.
  std::string error(const std::string& command, const Json& args) {
    const Json answer = call(command, args);
    EXPECT_FALSE(answer.value("ok", true)) << command << ": " << answer.dump();
    return answer.value("error", "");
  }
  int finish() {
    child_.close_input();
    while (child_.read_line(std::chrono::seconds(20))) {
    }
    return child_.wait_exit();
  }

 private:
  Json answer_to(const Json& id) {
    while (auto line = child_.read_line(std::chrono::seconds(60))) {
      const Json message = Json::parse(*line, nullptr, false);
      if (message.is_object() && message.value("id", Json()) == id) return message;
    }
    return Json{{"ok", false}, {"error", "no answer"}};
  }

  test_support::ChildProcess child_;
  int next_id_ = 0;
};

Json remote_profile() {
  return {{"id", kRemoteId},
          {"label", "Build box"},
          {"mode", "ssh"},
          {"aws_profile", ""},
          {"region", ""},
          {"instance_id", ""},
          {"jump_user", ""},
          {"host", "100.64.0.7"},
          {"user", "ops"},
          {"port", 22},
          {"transport", "tailscale"},
          {"tailnet", "example.ts.net"},
          {"peer_id", "nPeer1"}};
}

TEST(InstalledPrograms, ClientsInUsrBinAreFoundThroughTheProgram) {
  ASSERT_EQ(::geteuid(), 0u) << "the overlay over /usr/bin needs root (CI runs as root)";
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "InstalledPrograms.ClientsInUsrBinAreFoundThroughTheProgram", std::chrono::seconds(120));
    return;
  }
  const test_support::TempDir root;
  const fs::path state = root.path() / "state";
  fs::create_directories(state);
  write_stand_ins(root.path() / "bin", state);
  std::ofstream(state / "tailscale.json") << tailscale_document(true);

  test_support::PeerProcess peer;
  ASSERT_TRUE(peer.ready()) << "the hosted API peer did not start on port 8787";
  Program program(root.path() / "bin");
  const Json login = {
      {"url", std::string(kOrigin) + "/api/auth/login"},
      {"method", "POST"},
      {"headers", {{"content-type", "application/json"}}},
      {"body",
       {{"kind", "text"},
        {"value",
         R"({"email":"operator@example.test","password":"correct horse battery staple"})"}}}};
  ASSERT_EQ(program.value("desktop_api_request", {{"request", login}})["status"], 200);

  EXPECT_EQ(program.value("desktop_client_status", {{"origin", kOrigin}, {"client", "aws"}}).dump(),
            R"({"installed":true,"state":"connected"})");
  EXPECT_EQ(program.value("desktop_secure_network", {{"origin", kOrigin}}).dump(),
            R"({"installed":true,"state":"connected","tailnet":"example.ts.net","peers":)"
            R"([{"id":"nPeer1","name":"build-box","ips":["100.64.0.7"],"online":true}]})");

  // A terminal of the program's own device, whose assistant finds both
  // clients and, on this platform, never starts either.
  const Json device =
      program.value("terminal_enroll_device", {{"origin", kOrigin}, {"scope", scope()}});
  const Json session = program.value(
      "terminal_register_session",
      {{"origin", kOrigin}, {"scope", scope()}, {"deviceId", device.value("device_id", "")}});
  const Json reference = {{"origin", kOrigin},
                          {"scope", scope()},
                          {"device_id", device.value("device_id", "")},
                          {"session_id", session.value("session_id", "")}};
  const Json size = {{"cols", 80}, {"rows", 24}};
  program.value("terminal_start", {{"reference", reference}, {"size", size}});
  const Json attached =
      program.value("terminal_attach",
                    {{"reference", reference}, {"readOnly", false}, {"output", "__CHANNEL__:1"}});
  auto personal = [&](Json action) {
    return Json{{"reference", reference},
                {"action",
                 {{"kind", "personal_ai"},
                  {"attachment_id", attached.value("id", "")},
                  {"action", std::move(action)}}}};
  };
  program.value("terminal_context", personal({{"kind", "select"}}));
  for (const char* provider : {"codex", "grok"}) {
    const Json configuration = {
        {"provider", provider}, {"model", "m"}, {"local_endpoint", nullptr}};
    program.value("terminal_context", personal({{"kind", "save"},
                                                {"configuration", configuration},
                                                {"secret", nullptr},
                                                {"forget", false}}));
    const Json status =
        program.value("terminal_context", personal({{"kind", "status"}, {"provider", provider}}));
    EXPECT_EQ(status["connection"].value("embedded_available", false), true)
        << provider << ": " << status.dump();
  }
  EXPECT_EQ(
      program.error("terminal_context", personal({{"kind", "discover"}, {"provider", "codex"}})),
      "Embedded Codex requires verified official client 0.163.0. Install a supported client "
      "or open Codex in Connections.");
  EXPECT_EQ(
      program.error("terminal_context", personal({{"kind", "discover"}, {"provider", "grok"}})),
      "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a "
      "supported official client yourself, then retry; no automatic update is performed.");
  EXPECT_FALSE(fs::exists(state / "codex-started"));
  EXPECT_FALSE(fs::exists(state / "grok-started"));

  // The Tailscale route: saved with the peer online, then the start ends
  // where this platform stops; the app itself is still missing.
  const Json saved = program.value("terminal_remote_profiles",
                                   {{"origin", kOrigin},
                                    {"scope", scope()},
                                    {"operation", "save"},
                                    {"profile", remote_profile()}},
                                   {Json{{"confirm", true}}});
  ASSERT_TRUE(saved.is_array()) << saved.dump();
  EXPECT_EQ(saved.size(), 1u) << saved.dump();
  const Json remote_start = {{"reference", reference}, {"size", size}, {"remoteId", kRemoteId}};
  EXPECT_EQ(program.error("terminal_start", remote_start),
            "Remote terminals await native Windows validation.");
  EXPECT_EQ(program.error("desktop_secure_network_open", {{"origin", kOrigin}}),
            "Install the official Tailscale app first.");

  // A client that is not connected: signed out, and both route checks
  // refuse with no public fallback.
  std::ofstream(state / "tailscale.json", std::ios::trunc) << tailscale_document(false);
  EXPECT_EQ(program.value("desktop_secure_network", {{"origin", kOrigin}}).dump(),
            R"({"installed":true,"state":"signed_out","tailnet":"example.ts.net","peers":[]})");
  Json other = remote_profile();
  other["id"] = "7a2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";
  EXPECT_EQ(
      program.error(
          "terminal_remote_profiles",
          {{"origin", kOrigin}, {"scope", scope()}, {"operation", "save"}, {"profile", other}}),
      kPeerUnavailable);
  EXPECT_EQ(program.error("terminal_start", remote_start), kPeerUnavailable);
  EXPECT_EQ(program.error("desktop_secure_network_open", {{"origin", kOrigin}}),
            "Install the official Tailscale app first.");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace installed_programs_test
}  // namespace
}  // namespace tessaline::platform::installed_programs
