// The device-identity IPC command bodies: terminal_enroll_device and
// terminal_register_session. The dispatcher refuses every window but
// "main" (with kNeedsMainWindow) before either runs; each runs its flow on
// the blocking pool.
//
// Stateless; the bodies run concurrently on the command tasks.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal_identity {

// The answer of both commands to a window other than "main".
inline constexpr std::string_view kNeedsMainWindow = "Terminal identity requires the main window.";

// The services of the running program: its API client, its identifier and
// the process's credential store, key lock, clock and random source.
IdentityServices program_identity_services(const shell::AppHandle& app);

// The bodies of terminal_enroll_device and terminal_register_session: the
// flow on the blocking pool.
asio::awaitable<Result<Json>> terminal_enroll_device_body(command_call::CommandContext& call,
                                                          std::string origin, policy::Scope scope);
asio::awaitable<Result<Json>> terminal_register_session_body(command_call::CommandContext& call,
                                                             std::string origin,
                                                             policy::Scope scope,
                                                             std::string device_id);

}  // namespace tessaline::terminal_identity
