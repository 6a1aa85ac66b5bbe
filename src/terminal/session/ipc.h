// Attachments and the output channel of a terminal session.
//
// A session shows its output in at most one view at a time. Attaching
// installs a fresh attachment id (a random version 4 UUID) and sends the
// view an "attached" event with a screen snapshot and a "state" event;
// output frames follow as "output" events, each directly followed by one
// message of raw bytes. Every request that acts as the view names the
// attachment id; any other id is stale.
//
// The output channel carries byte messages: a kind byte (0 = an event as
// compact JSON, 1 = raw output bytes) and the payload. The attachment and
// event values are in ipc_events.h.
//
// Thread-safety: attach_session, detach_session and require_writable_session
// take the session's locks themselves; require_writable_attachment and
// read_attached_live_output are called with the state lock held. Event
// senders are called only with the session's state lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/terminal/session/ipc_events.h"

namespace tessaline::terminal::session {
class LocalSession;
struct Binding;
struct SessionState;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal::ipc {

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
// with kind 1; the two messages of an output event are handed to the
// channel together (Channel::send_all).
Result<void> send_session_event(shell::Channel& channel, const SessionEvent& event);
EventSender channel_event_sender(std::shared_ptr<shell::Channel> channel);

// Installs a new attachment once the "attached" event reached the view;
// a failed send leaves the session as it was.
Result<Attachment> attach_session(session::LocalSession& session, bool read_only,
                                  EventSender sender);
Result<void> detach_session(session::LocalSession& session, std::string_view attachment_id);
// The same with the state lock held by the caller, who wakes the session's
// waiters once it lets the lock go.
Result<void> detach_session(session::SessionState& state, std::string_view attachment_id);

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

}  // namespace tessaline::terminal::ipc
