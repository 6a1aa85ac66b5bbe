// The capture commands' tests: terminal_capture and terminal_recordings
// through the dispatch of the headless application, on real shells, with
// the recording key store over an in-memory credential store and the
// application data in a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "src/terminal/session/capture_command.h"
#include "tests/support/recording_fixture.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {

class CaptureCommandTest : public TerminalCommandTest {
 public:
  void SetUp() override {
    // The session's shell is $SHELL; a user's interactive start-up files
    // (this machine's run for many seconds) are not what is tested here.
    // Set before any thread of the test exists.
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("COMSPEC");
    TerminalCommandTest::SetUp();
    view.emplace(app->app());
    capture_services.load_identity = services.load_identity;
    capture_services.keys = &keys;
    capture_services.data_directory = [this](std::string_view) -> Result<std::filesystem::path> {
      if (!data_available) return fail("no home directory");
      return data.path();
    };
    command_services.capture = &capture_services;
    rebuild_table();
  }

  // Starts kSession at 80 x 24 and attaches a writable view; the
  // attachment id.
  std::string start_and_attach() {
    const auto started = call("terminal_start",
                              {{"reference", reference()}, {"size", {{"cols", 80}, {"rows", 24}}}});
    EXPECT_TRUE(started.ok) << started.value.dump();
    // The prompt first, so that every test types into a shell that reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted_bytes() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto attached =
        call("terminal_attach",
             {{"reference", reference()}, {"readOnly", false}, {"output", view->reference()}});
    EXPECT_TRUE(attached.ok) << attached.value.dump();
    return attached.value.value("id", "");
  }
  session::SessionHandle session_handle() {
    auto contents = host().contents.lock();
    const auto found = (*contents)->sessions.find(kSession);
    return found == (*contents)->sessions.end() ? nullptr : found->second;
  }
  std::uint64_t accepted_bytes() {
    const session::SessionHandle handle = session_handle();
    if (!handle) return 0;
    auto diagnostics = session::snapshot_session_state(*handle);
    return diagnostics ? diagnostics->accepted_bytes : 0;
  }
  tessaline::test_support::Answer capture(const std::string& attachment, const Json& action) {
    return call("terminal_capture",
                {{"reference", reference()}, {"attachmentId", attachment}, {"action", action}});
  }
  tessaline::test_support::Answer type(const std::string& attachment, const std::string& text) {
    return call(
        "terminal_control",
        {{"reference", reference()},
         {"attachmentId", attachment},
         {"control", {{"kind", "write"}, {"bytes", std::vector<int>(text.begin(), text.end())}}}});
  }
  tessaline::test_support::Answer recordings() {
    return call("terminal_recordings", {{"reference", reference()}});
  }
  std::filesystem::path recordings_root() const { return data.path() / "terminal-recordings"; }

  tessaline::test_support::TempDir data;
  bool data_available = true;
  platform::MemoryCredentialStore key_credentials;
  capture_store::RecordingKeyStore keys{key_credentials};
  capture_command::Services capture_services;
  std::optional<ViewChannel> view;
};

}  // namespace tessaline::terminal::testing
