// The session commands of the front end: "terminal_start" (prove the
// reference, refuse read-only accounts, start the local shell; a remote
// connection is loaded, checked and always refused), "terminal_attach"
// (install the view's output channel), "terminal_control" (one action on
// the session, checked locally) and "terminal_host" (the host's limit and
// the workspace's sessions, and a limit change for requesters).
//
// The dispatcher reads every argument and refuses every window but "main"
// (with kNeedsMainWindow) before a body runs; each body runs on the
// blocking pool (the hosted API requests, the device key and the session
// work all block), but a control other than a close, which takes its
// session's turns on the session pool. No state of their own; any number
// may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/credential_store.h"
#include "platform/shell/asio.h"
#include "platform/shell/shell.h"
#include "src/command_call.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/control_args.h"
#include "src/terminal/session/session.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::commands {

// The answer of every terminal command (sessions, recordings, context) to a
// window other than "main".
inline constexpr std::string_view kNeedsMainWindow = "Terminal control requires the main window.";

// What the command bodies reach beyond the application: the device
// identity of the binding checks and the remote connection store.
struct Services {
  binding::DeviceIdentityLoader load_identity;
  platform::CredentialStore* credentials = nullptr;
};

struct StartArgs {
  session::SessionReference reference;
  Dimensions size;
  std::optional<std::string> remote_id;
};
Result<Json> terminal_start_now(const shell::AppHandle& app, const StartArgs& args,
                                const Services& services);

struct AttachArgs {
  session::SessionReference reference;
  bool read_only = false;
  std::shared_ptr<shell::Channel> output;
};
Result<Json> terminal_attach_now(const shell::AppHandle& app, const AttachArgs& args,
                                 const Services& services);

struct ControlArgs {
  session::SessionReference reference;
  std::string attachment_id;
  Control control;
};
// terminal_control's close, on the blocking pool: it waits for the
// session's threads. Every other control takes its session's turn on the
// session pool (terminal_control).
Result<Json> terminal_close_now(const shell::AppHandle& app, const ControlArgs& args);
// terminal_control's form for calls read in place: an acknowledgement in
// its plain form (see read_plain_ack, read_plain_reference) with a plain
// attachment id, on a session the reference names, is answered here as
// its session's turn answers it; any other call is not taken.
shell::DirectAnswer terminal_control_direct(const shell::AppHandle& app, std::string_view args,
                                            std::string& value);
// Whether terminal_control_direct has a form for these arguments: the text
// of the session id an acknowledgement in its plain form names, which orders
// it with the other acknowledgements of its session; nothing for any other
// call (a write, a resize), which goes the general way.
std::optional<std::string_view> terminal_control_direct_key(std::string_view args);

struct HostArgs {
  std::string origin;
  policy::Scope scope;
  std::optional<std::uint64_t> limit;
};
Result<Json> terminal_host_now(const shell::AppHandle& app, const HostArgs& args);

// The command bodies as the dispatch table runs them.
asio::awaitable<Result<Json>> terminal_start(command_call::CommandContext& call, StartArgs args,
                                             const Services& services);
asio::awaitable<Result<Json>> terminal_attach(command_call::CommandContext& call, AttachArgs args,
                                              const Services& services);
asio::awaitable<Result<Json>> terminal_control(command_call::CommandContext& call,
                                               ControlArgs args);
asio::awaitable<Result<Json>> terminal_host(command_call::CommandContext& call, HostArgs args);

}  // namespace tessaline::terminal::commands
