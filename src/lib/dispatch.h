// Command dispatch: the one command handler of the application. It matches
// a call's name exactly against the 55 application commands, answers
// "cancel_procedure_export" itself and moves every other call into a task of
// its own on the runtime's workers, which reads the command's parameters in
// their fixed order and runs the command's body.
//
// The table is typed: each parameter entry names the type its body
// receives (the capture command's `action` is a `CaptureAction`), the task
// reads every argument once, straight from its member of the call's
// payload, and the body is called with the values themselves:
//
//   command("terminal_capture", kAppAndWindow, client, reference,
//           text("attachmentId"), record<CaptureAction>("action", "CaptureAction"))
//       .main_window(commands::kNeedsMainWindow)
//       .runs(body);   // body(CommandContext&, DesktopApiClient&,
//                      //      SessionReference, std::string, CaptureAction)
//
// A row also says which window may call it, and whether its body has landed
// (`.later()` in place of `.runs(body)`): the table is the one source of the
// window rules and of the command reference written from it. The rows
// without their bodies are constants of src/lib/command_rows.h; the table
// is `command_rows::terminal_capture.runs(body)` and so on.
//
// dispatch_command runs on the event-loop thread and keeps no state; the
// table is built once and never changes; tasks run concurrently.
#pragma once

#include <chrono>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/lib/command_table.h"

namespace tessaline::platform {
class CredentialStore;
}
namespace tessaline::terminal::commands {
struct Services;
}
namespace tessaline::terminal::capture_command {
struct Services;
}
namespace tessaline::terminal::recording_commands {
struct Services;
}
namespace tessaline::terminal_runbook_broker {
class RunbookHistoryStore;
}
namespace tessaline::client_connections {
class ClientLauncher;
}
namespace tessaline::service_connections {
struct ServiceConnectionServices;
}
namespace tessaline::terminal::context_ipc {
struct ContextCommandServices;
}

namespace tessaline::lib {

struct AppOwners;

// What the bodies reach beyond the application; the program's own, or a
// test's.
struct CommandServices {
  const terminal::commands::Services* terminal = nullptr;
  platform::CredentialStore* remote_profiles = nullptr;
  const terminal::capture_command::Services* capture = nullptr;
  const terminal::recording_commands::Services* recording = nullptr;
  // Null: this platform's store of local runbook journals.
  const terminal_runbook_broker::RunbookHistoryStore* runbook_history = nullptr;
  // Null: this platform's launcher of the local command-line clients.
  const client_connections::ClientLauncher* client_launcher = nullptr;
  // Null: the service connections of the program (its credential store,
  // application-data directory and process-wide guards).
  const service_connections::ServiceConnectionServices* service_connections = nullptr;
  // Null: the terminal context arms over the program's recording key
  // store, device identity and application-data directory.
  const terminal::context_ipc::ContextCommandServices* context = nullptr;
  // The application's owners of the context arms and of the organization
  // sign-in; not owned, they outlive every table built over them (start-up
  // keeps them with the command handler). Null in command_table(), which
  // serves no application: its rows that need them answer
  // "command <name> failed".
  const AppOwners* owners = nullptr;
};
const CommandServices& program_command_services();

// The 55 application commands over the given services, and over the
// program's own without an application's owners.
CommandTable build_command_table(const CommandServices& services);
const CommandTable& command_table();

// The handler over `table`: true when it took the call, false when it
// declines (the shell answers with its command-not-found error). Start-up
// gives the shell one over the program's services and the application's
// owners; tests bring their own services or bodies.
bool dispatch_with(const CommandTable& table, const shell::AppHandle& app, shell::Invoke& call);
// A call read in place, answered by its row's direct form when the row has
// one and takes it (see CommandEntry::direct); kNotTaken otherwise, and the
// call then goes through dispatch_with. Runs on the shell's direct lane.
shell::DirectAnswer dispatch_direct_with(const CommandTable& table, const shell::AppHandle& app,
                                         const shell::DirectCall& call, std::string& value);
// The same over command_table().
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& call);

// Before the process ends: every recording key open from now on is refused,
// and one in progress gets up to `bound` to end, so that the scope's crash
// lock it holds is not left behind. False when the bound passed first.
bool end_recording_key_opens(std::chrono::milliseconds bound);

// The entry of exactly this name, or null.
const CommandEntry* find_command(const CommandTable& table, std::string_view name);

// The argument `key` of `entry` read from `payload` as its body would
// receive it, written as JSON; the failure is the call's answer.
Result<Json> read_parameter(const CommandEntry& entry, std::string_view key,
                            const shell::AppHandle& app, const shell::InvokePayload& payload);

}  // namespace tessaline::lib
