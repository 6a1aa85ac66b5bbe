// The tasks of the session commands: what the "terminal_start" and
// "terminal_control" command bodies run on the blocking and session pools.
// They work on the Host directly.
//
// Thread-safety: each task takes the host's and the session's locks itself;
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"
#include "platform/shell/shell.h"
#include "src/terminal/session/control_args.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::session_tasks {

// The control actions are the argument records read from the front end;
// the session tasks take them as read, under the names they use here.
using Dimensions = terminal::Dimensions;
using WriteControl = terminal::ControlWrite;
using ResizeControl = terminal::ControlResize;
using AckControl = terminal::ControlAck;
using DetachControl = terminal::ControlDetach;
using CloseControl = terminal::ControlClose;
using InspectControl = terminal::ControlInspect;
using Control = terminal::Control;

// The start of a local session: "Terminal account changed before
// connection." when the account moved on since the binding was checked (the
// connection file is deleted); otherwise start_local_session's answer, as
// {"binding", "pid", "diagnostics"}.
Result<Json> start_session_worker(session::Host& host, session::StartRequest request);

// One control action on the session the reference names under
// `account_generation`: {"diagnostics"} after the action, or for inspect
// {"binding", "pid", "snapshot", "diagnostics"}.
Result<Json> control_session_worker(session::Host& host, const session::SessionReference& reference,
                                    const std::string& attachment_id, Control control,
                                    std::uint64_t account_generation);

// The same worker for a thread that serves other sessions' controls too
// (the session pool): it never waits for a lock. While the host, or one of
// the session's locks the control needs, is held, nothing is done and
// nothing comes back (the caller tries again later, before any later
// control of the session); otherwise the worker's answer. A write's bytes
// are wiped once it is answered. Not for a close, which waits for the
// session's threads.
std::optional<Result<Json>> try_control_session(session::Host& host,
                                                const session::SessionReference& reference,
                                                std::string_view attachment_id, Control& control,
                                                std::uint64_t account_generation);

// The same worker's acknowledgement for a call read in place: its answer,
// {"diagnostics"}, written into `value` as JSON text without allocating
// (kResolved), or the acknowledgement's refusal (kRejected). Never waits for
// a lock: while the host or the session is held, nothing is done (kBusy), and
// the caller tries again later. Where the session cannot be resolved nothing
// is done (kNotTaken): the worker itself then answers the call.
shell::DirectAnswer ack_session_in_place(session::Host& host,
                                         const session::SessionReference& reference,
                                         std::string_view attachment_id, AckControl ack,
                                         std::uint64_t account_generation, std::string& value);

}  // namespace tessaline::terminal::session_tasks
