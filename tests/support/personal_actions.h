// The personal assistant's actions as the terminal context command drives
// them: the personal terminal world signed in, its real shell verified as
// the caller's local recording authority, and each action run through
// handle_personal_ai_action on the application's workers with the test's
// credential store, data directory and client runner. A local runtime on
// loopback serves the "ollama" connection.
//
// Each test runs in a keyring session of its own: start it with
// `if (!tessaline::test_support::in_keyring_session()) return;`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/terminal/context/live_source.h"
#include "src/terminal/personal/personal_actions.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/client_runs.h"
#include "tests/support/command_task.h"
#include "tests/support/personal_terminal.h"

namespace tessaline::test_support {

class PersonalActionTest : public PersonalTerminalTest {
 protected:
  void SetUp() override {
    PersonalTerminalTest::SetUp();
    if (!app) return;
    std::filesystem::create_directories(root.path() / "tmp");
    ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);
    ASSERT_TRUE(client().apply_session_change(SecretString("quarrymint-session"), false,
                                              client().account_generation()));
    start_terminal();
    ASSERT_TRUE(client().remember_local_recording_authority(binding));
    ASSERT_TRUE(runtime.start());
  }

  terminal::personal_actions::PersonalActionServices services() {
    terminal::personal_actions::PersonalActionServices out;
    out.tasks.credentials = &credentials();
    const auto data = data_directory();
    out.tasks.data_directory = [data](std::string_view) -> Result<std::filesystem::path> {
      return data;
    };
    out.runner = runner;
    out.preview_expiry = preview_expiry;
    return out;
  }
  // The action's answer for the attached view (or `attachment`).
  Result<Json> act(terminal::personal_ipc::PersonalAction action,
                   std::optional<std::string> attachment = std::nullopt) {
    auto app_handle = handle();
    auto& api = client();
    auto given = services();
    const std::string to = attachment.value_or(view);
    return run_on_workers<Result<Json>>(app_handle.runtime(), [&]() {
      return terminal::personal_actions::handle_personal_ai_action(
          app_handle, api, assistant_owner, reference(), to, std::move(action), given);
    });
  }
  static std::string text(const Result<Json>& answer) {
    return answer ? answer->dump() : answer.error().message;
  }

  personal_ai::Configuration ollama(std::string model = "qwen2.5:14b-instruct") const {
    return {personal_ai::Provider::ollama, std::move(model), runtime.endpoint()};
  }
  // Saves the runtime's connection (no key) for the selected terminal.
  void save_ollama(std::string model = "qwen2.5:14b-instruct") {
    auto saved = act(terminal::personal_ipc::Save{ollama(std::move(model)), std::nullopt, false});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  // Every route of the runtime holds its answer until released.
  void silence_runtime() {
    local_runtime::Script silent;
    silent.silent = true;
    runtime.set_script(silent);
  }
  // Waits until the runtime has more than `seen` requests logged (it logs
  // a request before holding it).
  bool await_request_beyond(std::size_t seen) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runtime.requests().size() <= seen) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Lets the shell print "disk full" on a complete line (the echoed
  // command line spells it otherwise) and waits until the capture holds it.
  void print_output() {
    const std::string line = "disk full";
    const std::string command = "printf 'disk\\040full\\n'\n";
    ASSERT_TRUE(terminal::session::write_session_input(
        *terminal_session, view,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(command.data()),
                                      command.size())));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto live = terminal::live_source::reread_live_output(host(), binding, view);
      if (live && live->items.size() == 1 &&
          live->items[0].text.view().find(line) != std::string_view::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the shell's output never reached the live capture";
  }

  local_runtime::Peer runtime;
  std::shared_ptr<ScriptedClientRunner> runner = std::make_shared<ScriptedClientRunner>();
  std::chrono::steady_clock::duration preview_expiry = terminal::personal_owner::kPreviewLifetime;
};

}  // namespace tessaline::test_support
