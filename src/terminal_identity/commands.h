// The device-identity IPC command bodies: terminal_enroll_device and
// terminal_register_session. Each reads its record arguments, requires the
// main window and runs its flow on the blocking pool.
//
// Stateless; the bodies run concurrently on the command tasks.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal_identity {

// The services of the running program: its API client, its identifier and
// the process's credential store, key lock, clock and random source.
IdentityServices program_identity_services(const shell::AppHandle& app);

// The "scope" argument as a Scope, with the shell's invalid-argument text.
Result<policy::Scope> scope_command_arg(const command_call::CommandCall& call);
// The first two steps of every workspace identity command: the scope
// argument, then the main window (else `window_sentence`).
Result<policy::Scope> workspace_scope_from_main(const command_call::CommandCall& call,
                                                std::string_view window_sentence);

asio::awaitable<Result<Json>> terminal_enroll_device_body(command_call::CommandCall& call);
asio::awaitable<Result<Json>> terminal_register_session_body(command_call::CommandCall& call);

}  // namespace tessaline::terminal_identity
