// Start-up: the entry of the program. It assembles the shell with its one
// plug-in, the six managed states in their fixed order (the desktop API
// client given the owners it resets and stops), the command handler over
// the same owners,
// the window-event hook and the setup hook; builds the generated context on
// a thread of its own with an 8 MiB stack; builds the shell and runs its
// event loop until the exit path ends the process.
//
// Runs on the main thread only. Fatal start-up errors end the process with
// status 101 after one message on standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.h"
#include "platform/credential_entry.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"

namespace tessaline::lib {

struct AppOwners;

inline constexpr std::size_t kContextStackBytes = 8'388'608;
inline constexpr int kFatalStatus = 101;

// What start-up calls that tests replace (a client that cannot be built, a
// context that fails, a stack the system refuses).
struct StartupParts {
  std::function<Result<std::unique_ptr<desktop_api::DesktopApiClient>>()> new_desktop_api_client =
      [] { return desktop_api::DesktopApiClient::create(&platform::default_credential_store()); };
  std::function<Result<shell::AppContext>()> create_generated_context;  // empty: the generated one
  std::size_t context_stack_bytes = kContextStackBytes;
  // Empty: dispatch over the program's services and the application's
  // owners.
  shell::CommandHandler command_handler;
  // With command_handler: the calls it answers in place (empty: none).
  shell::DirectHandler direct_handler;
  // Called once with the application's owners, before the shell is built:
  // a test whose own handler builds a table over them takes them here.
  // They stay valid as long as the application.
  std::function<void(const AppOwners&)> on_owners;
};

// Steps up to the built application. A failed context ends the process at
// once (status 101); the other failures come back as the fatal message.
Result<std::unique_ptr<shell::Application>> start(shell::Builder& builder,
                                                  const StartupParts& parts = {});

// start(), then the event loop; ends the process with the exit status.
// `on_built` runs once before the loop (the headless runner attaches its
// input there).
[[noreturn]] void run(shell::Builder& builder, const StartupParts& parts = {},
                      const std::function<void(shell::Application&)>& on_built = {});

// Reports success and does nothing: nothing has to happen once the loop runs.
Result<void> setup_app(const shell::AppHandle& app);

}  // namespace tessaline::lib
