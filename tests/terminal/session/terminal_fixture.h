// The whole application on the headless shell against a hosted API peer on
// the development origin's port 8787 that serves one workspace, its
// registered devices and sessions from records each test can change. The
// command table is the program's, with the device identity of the binding
// checks and the remote connection store given by the test. The tests of
// this directory share ctest's lock on the port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/base64.h"
#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/desktop_api/metadata.h"
#include "src/lib/app_owners.h"
#include "src/lib/dispatch.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/commands.h"
#include "src/terminal/session/remote_command.h"
#include "tests/lib/headless_app.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::testing {

inline constexpr const char* kOrigin = "http://127.0.0.1:8787";
inline constexpr const char* kApp = "com.varexworks.desktop";
inline constexpr const char* kTenant = "tenant-1";
inline constexpr const char* kWorkspace = "workspace-1";
inline constexpr const char* kDevice = "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40";
inline constexpr const char* kSession = "9b2d7c1e-5a4f-4e3b-8c6d-1f0e2a3b4c5d";
// This device's public key as the test's device identity reports it.
inline constexpr const char* kPublicKey = "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c";

inline std::string session_uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "9b2d7c1e-5a4f-4e3b-8c6d-%012d", n);
  return text;
}

// The messages one view's output channel receives. The inbox outlives the
// view: a session may still send to it until the application is gone.
class ViewChannel {
 public:
  explicit ViewChannel(shell::HeadlessApplication& app)
      : inbox_(std::make_shared<Inbox>()),
        reference_(app.open_channel(
            [inbox = inbox_](std::uint32_t, std::span<const std::uint8_t> message) {
              std::lock_guard hold(inbox->mutex);
              inbox->messages.emplace_back(message.begin(), message.end());
              inbox->arrived.notify_all();
            })) {}
  const std::string& reference() const { return reference_; }

  // The JSON events in order (kind 0 messages).
  std::vector<Json> events() {
    std::lock_guard hold(inbox_->mutex);
    std::vector<Json> out;
    for (const auto& m : inbox_->messages) {
      if (!m.empty() && m[0] == 0) out.push_back(Json::parse(m.begin() + 1, m.end()));
    }
    return out;
  }
  // Every output byte so far.
  std::string output() {
    std::lock_guard hold(inbox_->mutex);
    std::string out;
    for (const auto& m : inbox_->messages) {
      if (!m.empty() && m[0] == 1) out.append(m.begin() + 1, m.end());
    }
    return out;
  }
  bool wait_for_output(const std::string& text) {
    // Only a hang detector: under the sanitizers on a loaded machine a
    // recorded session's output waits for each event's flush.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::unique_lock hold(inbox_->mutex);
      inbox_->arrived.wait_for(hold, std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  struct Inbox {
    std::mutex mutex;  // guards messages; a leaf lock
    std::condition_variable arrived;
    std::vector<std::vector<std::uint8_t>> messages;
  };
  std::shared_ptr<Inbox> inbox_;
  std::string reference_;
};

class TerminalCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The sessions run the user's shell; its start-up files are not what
    // these tests test (this machine's take seconds). Set before any thread
    // of the test exists.
    ::setenv("HOME", home.path().c_str(), 1);
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    peer.add_account({"user-2", "bob@example.test", "pw-bob"});
    install_routes();
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    reset_records();
    services.load_identity = [this](desktop_api::DesktopApiClient& client, std::string_view,
                                    std::string_view origin, const policy::Scope&,
                                    bool) -> Result<terminal_identity::DeviceIdentity> {
      const Json me = TRY(desktop_api::terminal_metadata_request(client, origin, "/api/auth/me",
                                                                 std::nullopt, std::nullopt));
      ++identity_loads;
      return terminal_identity::DeviceIdentity{me["user"]["id"].get<std::string>(), kPublicKey};
    };
    services.credentials = &remote_store;
    lib::StartupParts parts;
    parts.new_desktop_api_client = [this] {
      desktop_api::ClientOptions options;
      options.credential_store = &saved_store;
      options.api_base_url = kOrigin;
      options.http.connect_timeout = std::chrono::milliseconds(2'000);
      options.http.low_speed_time = std::chrono::seconds(2);
      return desktop_api::DesktopApiClient::make(std::move(options));
    };
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      shell::AppContext context;
      context.identifier = "com.varexworks.desktop";
      return context;
    };
    command_services.terminal = &services;
    command_services.remote_profiles = &remote_store;
    // The table serves this application's owners: start-up hands them over
    // before the shell is built.
    parts.on_owners = [this](const lib::AppOwners& built) {
      owners_ = built;
      command_services.owners = &owners_;
      rebuild_table();
    };
    parts.command_handler = [this](const shell::AppHandle& handle, shell::Invoke& call) {
      return lib::dispatch_with(table, handle, call);
    };
    parts.direct_handler = [this](const shell::AppHandle& handle, const shell::DirectCall& call,
                                  std::string& value) {
      return lib::dispatch_direct_with(table, handle, call, value);
    };
    app = std::make_unique<tessaline::test_support::HeadlessApp>(std::move(parts));
  }

  void TearDown() override {
    app.reset();
    peer.stop();
  }

  // The records the peer serves, to be changed by a test.
  void reset_records() {
    std::lock_guard hold(records_mutex);
    workspace = {{"schema_version", 1},
                 {"tenant_id", kTenant},
                 {"workspace_id", kWorkspace},
                 {"role", "owner"}};
    devices = Json::array({device_record("user-1")});
    sessions = Json::array();
    for (int n = 0; n < 8; ++n) sessions.push_back(session_record(session_uuid(n), "user-1"));
    sessions.push_back(session_record(kSession, "user-1"));
  }
  static Json device_record(const std::string& owner) {
    return {{"schema_version", 1},  {"tenant_id", kTenant}, {"workspace_id", kWorkspace},
            {"device_id", kDevice}, {"owner_id", owner},    {"public_key", kPublicKey},
            {"status", "active"}};
  }
  static Json session_record(const std::string& id, const std::string& owner) {
    return {{"schema_version", 1},  {"tenant_id", kTenant}, {"workspace_id", kWorkspace},
            {"session_id", id},     {"device_id", kDevice}, {"owner_id", owner},
            {"state", "registered"}};
  }
  template <class F>
  void change_records(F change) {
    std::lock_guard hold(records_mutex);
    change(workspace, devices, sessions);
  }

  desktop_api::DesktopApiClient& client() {
    return app->handle().state<desktop_api::DesktopApiClient>();
  }
  session::Host& host() { return app->handle().state<session::Host>(); }
  // The application's owners, as the commands reach them.
  const lib::AppOwners& owners() const { return owners_; }
  diagnosis_owners::DiagnosisOwners& diagnosis() { return owners_.context.diagnosis; }

  tessaline::test_support::Answer call(const std::string& command, const Json& args,
                                       std::optional<std::string> window = "main") {
    return app->call(command, args.dump(), std::move(window));
  }

  // Attaches `view` to kSession as a writable view.
  tessaline::test_support::Answer attach_view(const ViewChannel& view) {
    return call("terminal_attach",
                {{"reference", reference()}, {"readOnly", false}, {"output", view.reference()}});
  }

  void sign_in(const char* email = "ada@example.test", const char* password = "pw-ada") {
    const Json request = {
        {"url", std::string(kOrigin) + "/api/auth/login"},
        {"method", "POST"},
        {"headers", {{"content-type", "application/json"}}},
        {"body",
         {{"kind", "text"}, {"value", Json{{"email", email}, {"password", password}}.dump()}}}};
    const auto answer = call("desktop_api_request", {{"request", request}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value["status"], 200) << answer.value.dump();
  }

  static Json reference(const std::string& session_id = kSession,
                        const std::string& device_id = kDevice,
                        const std::string& origin = kOrigin) {
    return {{"origin", origin},
            {"scope", {{"tenant_id", kTenant}, {"workspace_id", kWorkspace}}},
            {"device_id", device_id},
            {"session_id", session_id}};
  }
  static session::SessionReference reference_record(const std::string& session_id = kSession) {
    session::SessionReference r;
    r.origin = kOrigin;
    r.scope.tenant_id = kTenant;
    r.scope.workspace_id = kWorkspace;
    r.device_id = kDevice;
    r.session_id = session_id;
    return r;
  }
  static Json scope() { return {{"tenant_id", kTenant}, {"workspace_id", kWorkspace}}; }

  // The session's authority as the binding check verifies it now; a failed
  // check fails the test and gives an empty binding.
  session::Binding started_authority() {
    auto checked = binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                         reference_record(), false);
    EXPECT_TRUE(checked) << ::tessaline::test_support::message(checked);
    return checked ? checked->binding : session::Binding{};
  }

  std::size_t requests_to(const std::string& suffix) {
    std::size_t count = 0;
    for (const auto& r : peer.requests()) count += r.path.ends_with(suffix) ? 1 : 0;
    return count;
  }

  tessaline::test_support::TempDir home;
  tessaline::test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore saved_store;
  platform::MemoryCredentialStore remote_store;
  commands::Services services;
  // The program's services but for those of this fixture and its
  // subclasses; rebuild_table() builds the table over them again.
  lib::AppOwners owners_;  // shared handles, copied from start-up
  lib::CommandServices command_services = lib::program_command_services();
  lib::CommandTable table;
  void rebuild_table() { table = lib::build_command_table(command_services); }
  std::unique_ptr<tessaline::test_support::HeadlessApp> app;
  std::atomic<int> identity_loads{0};

  std::mutex records_mutex;  // guards the three records; a leaf lock
  Json workspace;
  Json devices;
  Json sessions;

 private:
  void install_routes() {
    const std::string base = std::string("/api/terminal/tenants/([^/]+)/workspaces/([^/]+)");
    auto serve = [this](const char* member, Json TerminalCommandTest::*record) {
      return [this, member, record](const httplib::Request& request, httplib::Response& response) {
        if (!peer.signed_in_account(request)) {
          response.status = 401;
          response.set_content(R"({"error":"unauthenticated"})", "application/json");
          return;
        }
        Json body;
        {
          std::lock_guard hold(records_mutex);
          body[member] = this->*record;
        }
        response.status = 200;
        response.set_content(body.dump(), "application/json");
      };
    };
    peer.route("GET", base, serve("workspace", &TerminalCommandTest::workspace));
    peer.route("GET", base + "/devices", serve("devices", &TerminalCommandTest::devices));
    peer.route("GET", base + "/sessions", serve("sessions", &TerminalCommandTest::sessions));
  }
};

}  // namespace tessaline::terminal::testing
