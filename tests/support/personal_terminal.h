// The personal assistant's world for connection tests: the application on
// the headless shell (its managed DesktopApiClient with the personal
// assistant owner, its session Host), a real /bin/sh on a real pseudo
// terminal started in that host under the client's account, attached and
// selected, and a credential store that passes every call to the real one
// (the throw-away keyring of the keyring session) unless the test makes a
// call fail or interferes with it.
//
// Each test runs in a process of its own (and inside the keyring session),
// so the HOME it sets is its alone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_entry.h"
#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/lib/app_owners.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal/session/session.h"
#include "tests/lib/headless_app.h"
#include "tests/support/keyring_session.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/saved_environment.h"

namespace tessaline::test_support {

inline constexpr const char* kPersonalAppIdentifier = "com.varexworks.desktop";

// The real store with hooks. A hook that answers an error replaces the
// call; `after_*` runs after the real call succeeded.
class InterposedStore final : public platform::CredentialStore {
 public:
  explicit InterposedStore(std::shared_ptr<platform::CredentialStore> real)
      : real_(std::move(real)) {}

  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    ++reads;
    if (fail_read) return fail("read refused");
    auto read = real_->read(entry);
    if (read && *read && corrupt_read_back) {
      (*read)->push_back(' ');
    }
    return read;
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    ++writes;
    if (fail_writes_from > 0 && writes >= fail_writes_from) return fail("write refused");
    TRY(real_->write(entry, secret));
    if (after_write) after_write();
    return {};
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    ++removes;
    if (fail_remove) return fail("remove refused");
    auto removed = real_->remove(entry);
    if (removed && after_remove) after_remove();
    return removed;
  }
  // Straight to the real store, uncounted.
  platform::CredentialStore& real() { return *real_; }

  int reads = 0;
  int writes = 0;
  int removes = 0;
  bool fail_read = false;
  bool corrupt_read_back = false;  // every read answers one byte more
  int fail_writes_from = 0;        // 0: never; n: the n-th write and all after it
  bool fail_remove = false;
  std::function<void()> after_write;
  std::function<void()> after_remove;

 private:
  std::shared_ptr<platform::CredentialStore> real_;
};

// Every test that needs the keyring starts with `if (!in_keyring_session())
// return;`; outside the session nothing is set up.
class PersonalTerminalTest : public ::testing::Test {
 protected:
  // Tests that use no credential store run outside a keyring session.
  virtual bool needs_keyring() const { return true; }

  void SetUp() override {
    if (needs_keyring() && !inside_keyring_session()) return;
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    lib::StartupParts parts;
    parts.new_desktop_api_client = [this] {
      desktop_api::ClientOptions options;
      options.credential_store = &saved_sign_in;
      return desktop_api::DesktopApiClient::make(std::move(options));
    };
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      shell::AppContext context;
      context.identifier = kPersonalAppIdentifier;
      return context;
    };
    parts.on_owners = [this](const lib::AppOwners& built) {
      assistant_owner = built.context.personal;
    };
    app = std::make_unique<HeadlessApp>(std::move(parts));
  }
  void TearDown() override {
    if (terminal_session && app) {
      (void)terminal::session::close_session(host(), binding, binding.account_generation, view);
    }
    app.reset();
    saved_environment.restore();
  }

  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path data_directory() const { return root.path() / "data"; }
  shell::AppHandle handle() { return app->handle(); }
  desktop_api::DesktopApiClient& client() {
    return handle().state<desktop_api::DesktopApiClient>();
  }
  terminal::personal_owner::PersonalOwner& owner() { return *assistant_owner; }
  terminal::session::Host& host() { return handle().state<terminal::session::Host>(); }

  // A real shell under the client's current account, attached as `view`.
  void start_terminal(const std::string& session_id = "9b2d7c1e-5a4f-4e3b-8c6d-1f0e2a3b4c5d") {
    binding = terminal::session::Binding{"https://api.example.test",
                                         "tenant-1",
                                         "workspace-1",
                                         "owner-1",
                                         "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40",
                                         session_id,
                                         client().account_generation()};
    auto started = terminal::session::start_local_session(
        host(),
        {.binding = binding,
         .account = client().account_counter(),
         .command = platform::pty::Command{
             "/bin/sh",
             {},
             {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}, {"TERM", "xterm-256color"}},
             {}}});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    terminal_session = *started;
    auto attachment = terminal::ipc::attach_session(
        *terminal_session, false,
        [](const terminal::ipc::SessionEvent&) -> Result<void> { return {}; });
    ASSERT_TRUE(attachment.has_value()) << attachment.error().message;
    view = attachment->id;
  }
  // The reference the front end names the terminal by.
  terminal::session::SessionReference reference() const {
    terminal::session::SessionReference out;
    out.origin = binding.origin;
    out.scope.tenant_id = binding.tenant_id;
    out.scope.workspace_id = binding.workspace_id;
    out.device_id = binding.device_id;
    out.session_id = binding.session_id;
    return out;
  }
  // Selects the terminal and answers a restarted snapshot, as an action does.
  terminal::personal_owner::PersonalSelection select() {
    terminal::personal_owner::select_personal_terminal(owner(), binding, view);
    auto selection =
        terminal::personal_owner::snapshot_personal_selection(owner(), binding, view, true);
    EXPECT_TRUE(selection.has_value());
    return *selection;
  }
  // The credential store the actions use: the keyring behind `store`.
  platform::CredentialStoreCell& credentials() { return cell; }
  InterposedStore& store() {
    (void)cell.create_credential_entry("probe", "probe");  // installs it
    return *interposed;
  }

  // HOME here, TMPDIR in the fixtures built on this one, and whatever a test
  // body plants: all put back at tear-down (and when the fixture goes, for a
  // tear-down that replaces this one).
  SavedEnvironment saved_environment;
  TempDir root;
  platform::MemoryCredentialStore saved_sign_in;
  std::unique_ptr<HeadlessApp> app;
  // The application's personal assistant owner, as start-up handed it out.
  std::shared_ptr<terminal::personal_owner::PersonalOwner> assistant_owner;
  terminal::session::Binding binding;
  terminal::session::SessionHandle terminal_session;
  std::string view;

 private:
  std::shared_ptr<InterposedStore> interposed;
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> {
        auto real = TRY(platform::install_default_credential_store());
        interposed = std::make_shared<InterposedStore>(std::move(real));
        return std::shared_ptr<platform::CredentialStore>(interposed);
      }};
};

}  // namespace tessaline::test_support
