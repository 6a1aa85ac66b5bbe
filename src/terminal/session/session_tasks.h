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

// A control action other than a close on the session the reference names
// under `account_generation`, for a thread that serves other sessions'
// controls too (the session pool): it never waits for a lock. While the
// host, or one of the session's locks the control needs, is held, nothing is
// done and nothing comes back (the caller tries again later, before any
// later control of the session); otherwise {"diagnostics"} after the action,
// or for inspect {"binding", "pid", "snapshot", "diagnostics"}. A write's
// bytes are wiped once it is answered. A close is refused here ("Terminal
// control worker failed."): it waits for the session's threads.
std::optional<Result<Json>> try_control_session(session::Host& host,
                                                const session::SessionReference& reference,
                                                std::string_view attachment_id, Control& control,
                                                std::uint64_t account_generation);

// The close of the session the reference names: {"diagnostics"} of the
// closed session. It waits for the session's threads (up to 3 s), so it runs
// on the blocking pool.
Result<Json> close_control_session(session::Host& host, const session::SessionReference& reference,
                                   std::string_view attachment_id,
                                   std::uint64_t account_generation);

// try_control_session's acknowledgement for a call read in place: its answer,
// {"diagnostics"}, written into `value` as JSON text without allocating
// (kResolved), or the acknowledgement's refusal (kRejected). Never waits for
// a lock: while the host or the session is held, nothing is done (kBusy), and
// the caller tries again later. Where the session cannot be resolved nothing
// is done (kNotTaken): the control's turn then answers the call.
shell::DirectAnswer ack_session_in_place(session::Host& host,
                                         const session::SessionReference& reference,
                                         std::string_view attachment_id, AckControl ack,
                                         std::uint64_t account_generation, std::string& value);

}  // namespace tessaline::terminal::session_tasks
