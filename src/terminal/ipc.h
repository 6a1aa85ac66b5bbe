// Attachments and the output channel of a terminal session, and the
// blocking tasks of the session commands.
//
// A session shows its output in at most one view at a time. Attaching
// installs a fresh attachment id (a random version 4 UUID) and sends the
// view an "attached" event with a screen snapshot and a "state" event;
// output frames follow as "output" events, each directly followed by one
// message of raw bytes. Every request that acts as the view names the
// attachment id; any other id is stale.
//
// The output channel carries byte messages: a kind byte (0 = an event as
// compact JSON, 1 = raw output bytes) and the payload.
//
// The tasks (start_session_worker, control_session_worker) are what the
// "terminal_start" and "terminal_control" command bodies run on the
// blocking pool; they work on the Host directly.
//
// Thread-safety: attach_session, detach_session, require_writable_session
// and the tasks take the session's locks themselves;
// require_writable_attachment is called with the state lock held. Event
// senders are called only with the session's state lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"
#include "platform/shell/shell.h"
#include "src/terminal/control_args.h"
#include "src/terminal/flow.h"
#include "src/terminal/session_view.h"

namespace tessaline::terminal::session {
class Host;
class LocalSession;
struct SessionReference;
struct Binding;
struct SessionState;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal::ipc {

// What terminal_attach answers and the "attached" event carries.
struct Attachment {
  std::string id;
  bool read_only = false;
  session::Snapshot snapshot;
};

struct AttachedEvent {
  Attachment attachment;
};

// One frame sent to the view; `bytes` is a view of the frame for the
// duration of the send.
struct OutputEvent {
  std::string_view attachment_id;
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct StateEvent {
  session::Diagnostics diagnostics;
};

using SessionEvent = std::variant<AttachedEvent, OutputEvent, StateEvent>;

// Delivers one event to the view; a failure means the view is gone.
using EventSender = std::function<Result<void>(const SessionEvent&)>;

// The attachment slot of a session, under its state lock.
struct AttachmentState {
  std::string id;
  std::deque<flow::InFlightFrame> in_flight;
  EventSender sender;
  flow::AckPosition acked;
  bool read_only = false;
};

inline constexpr std::uint8_t kEventMessage = 0;
inline constexpr std::uint8_t kOutputMessage = 1;

// {"id", "read_only", "snapshot"}.
Json serialize_attachment_to_value(const Attachment& attachment);
std::string serialize_attachment_json(const Attachment& attachment);

// The compact JSON of an event, "kind" first. An output event carries its
// byte count as "length", not the bytes.
std::string session_event_json(const SessionEvent& event);

// One message of 1 + n bytes; "Terminal renderer detached." when the
// channel refuses it.
Result<void> send_output_frame(shell::Channel& channel, std::uint8_t kind,
                               std::span<const std::uint8_t> bytes);
// The event with kind 0 and, for an output event that was sent, its bytes
// with kind 1.
Result<void> send_session_event(shell::Channel& channel, const SessionEvent& event);
EventSender channel_event_sender(std::shared_ptr<shell::Channel> channel);

// Installs a new attachment once the "attached" event reached the view;
// a failed send leaves the session as it was.
Result<Attachment> attach_session(session::LocalSession& session, bool read_only,
                                  EventSender sender);
Result<void> detach_session(session::LocalSession& session, std::string_view attachment_id);

// With the state lock held: "Stale terminal attachment." or "Terminal
// attachment is read-only.".
Result<void> require_writable_attachment(const session::SessionState& state,
                                         std::string_view attachment_id);
// With the state lock held: takes a live capture of the session's output
// for this attachment (read-only ones included) and answers its id.
Result<std::string> read_attached_live_output(session::SessionState& state,
                                              const session::Binding& binding,
                                              std::string_view attachment_id);
// The same, then the session must be open under the current account.
Result<void> require_writable_session(session::LocalSession& session,
                                      std::string_view attachment_id);

// ---- Session tasks --------------------------------------------------------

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
// staging file is deleted); otherwise start_local_session's answer, as
// {"binding", "pid", "diagnostics"}.
Result<Json> start_session_worker(session::Host& host, const session::Binding& binding,
                                  platform::pty::Command command,
                                  std::optional<std::string> staging_file,
                                  std::shared_ptr<const std::atomic<std::uint64_t>> account,
                                  std::uint16_t cols, std::uint16_t rows, bool remote);

// One control action on the session the reference names under
// `account_generation`: {"diagnostics"} after the action, or for inspect
// {"binding", "pid", "snapshot", "diagnostics"}.
Result<Json> control_session_worker(session::Host& host, const session::SessionReference& reference,
                                    const std::string& attachment_id, Control control,
                                    std::uint64_t account_generation);

}  // namespace tessaline::terminal::ipc
