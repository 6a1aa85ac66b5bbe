// The blocking tasks that carry the credential-store and lock-file work of
// four personal assistant actions: the connection save, restore and
// removal (each under "personal-ai-locks" in the application-data
// directory) and the connection load of a discovery or a preview. A
// command moves the caller's selection into a task, starts it on the
// blocking pool and awaits it; a task that stops without an answer is
// "Connection worker failed.".
//
// The tasks block and keep no state; concurrent changes to one stored
// connection are serialised by its lock file and by the owner's lock and
// generation. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "platform/credential_entry.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/config.h"
#include "src/terminal/personal/connection_actions.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/personal_owner.h"

namespace tessaline::terminal::personal_tasks {

inline constexpr std::string_view kConnectionWorkerFailed = "Connection worker failed.";
inline constexpr std::string_view kAiStorageUnavailable = "AI storage unavailable.";
inline constexpr std::string_view kAccountOrTerminalChanged = "Account or terminal changed.";

// Where the tasks find the application-data directory and the credential
// store; the program's unless a test gives its own.
struct PersonalTaskServices {
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory;
  platform::CredentialStoreCell* credentials = &platform::default_credential_store_cell();
  // Tests: runs after a save, restore or removal body succeeded, before the
  // caller's ownership is checked again.
  std::function<void()> after_change;
};
// The platform's per-user application-data directory.
PersonalTaskServices default_personal_task_services();

// What a command moves into a task: the application and the caller's
// selection (its binding, verified under the signed-in account, from which
// the credential scope is derived, and the connection generation every
// connection step is checked against).
struct PersonalTaskCaller {
  shell::AppHandle app;
  personal_owner::PersonalSelection selection;
  PersonalTaskServices services = default_personal_task_services();
};

// The connection status as JSON.
Result<Json> save_personal_connection_task(PersonalTaskCaller caller,
                                           personal_ai::Configuration configuration,
                                           personal_ai::SecretInput secret);
Result<Json> restore_personal_connection_task(PersonalTaskCaller caller,
                                              personal_ai::Configuration configuration);
// Exactly {"removed": true}.
Result<Json> remove_personal_connection_task(PersonalTaskCaller caller,
                                             personal_ai::Provider provider);
// The lease for the command's next step; needs no directory.
Result<std::shared_ptr<const personal_ai::PersonalConnectionLease>> load_personal_connection_task(
    PersonalTaskCaller caller, personal_ai::Provider provider);

// Runs a connection task body on the blocking pool and awaits it; a body
// that never ran or stopped on a fault answers kConnectionWorkerFailed.
// Pass a named body (see shell::spawn_blocking).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> await_connection_task(shell::Runtime& runtime, F body) {
  auto joined = co_await shell::spawn_blocking(runtime, std::move(body));
  if (!joined) co_return fail(std::string(kConnectionWorkerFailed));
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal::personal_tasks
