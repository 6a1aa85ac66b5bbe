// Output flow control of a terminal session: the accepted byte stream,
// numbered into frames; the output queue that holds frames no view has been
// sent yet; the in-flight window of frames sent to the attached view and
// not yet acknowledged; and the state events that tell the view about every
// change of the session. The frame values are in flow_frames.h.
//
// Two bounds keep a session's memory fixed whatever the shell prints: the
// queue (512 frames, and never more than 100,000 bytes, since a chunk is
// refused once a full-size one would not fit) and the window (512 frames,
// 100,000 bytes). When the queue is full the reader stops reading and the
// shell blocks on its own output.
//
// Thread-safety: every function here but ack_session_output is called with
// the session's state lock held (its caller's), and sends to the view while
// that lock is held, so messages reach the channel in the order produced.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "src/terminal/screen/flow_frames.h"
#include "src/terminal/session/context_live.h"

namespace tessaline::terminal::session {
struct SessionState;
struct Binding;
class LocalSession;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal::flow {

// True while the reader must not read: an error is set, a full chunk would
// overfill the queue's bytes, or the queue holds its 512 frames.
bool output_blocked(const session::SessionState& state);

// Records one chunk (1 to 4096 bytes), queues it for the screen worker and
// for the view, then pumps; the bytes are copied once and shared.
// "Terminal output is backpressured." when it is refused (nothing changes);
// "Terminal capture failed; output acceptance stopped." when the recorder
// failed (the error becomes "capture_failed").
Result<void> accept_output(session::SessionState& state, std::span<const std::uint8_t> bytes,
                           OutputRecorder& recorder);

// Sends queued frames while the attached view's window has room. A failed
// send removes the attachment and leaves the frame queued.
void pump_output(session::SessionState& state);

// A cumulative acknowledgement: every in-flight frame up to and including
// the named one leaves the window. Repeating the last one is ok.
Result<void> apply_ack(session::SessionState& state, std::string_view attachment_id,
                       std::uint64_t sequence, std::uint64_t end_offset);

// apply_ack under the session's state lock, then wakes the reader whatever
// the outcome.
Result<void> ack_session_output(session::LocalSession& session, std::string_view attachment_id,
                                std::uint64_t sequence, std::uint64_t end_offset);

// Sends the session's diagnostics to the attached view, if any; a failed
// send is ignored.
void publish_state(session::SessionState& state);

// With the state lock held: the live capture read back through the
// session's current attachment. "Live terminal output is unavailable." for
// a session with an error or closed, "Live terminal attachment
// unavailable." without an attachment.
Result<context_live::LiveProjection> read_live_output_gate(session::SessionState& state,
                                                           const session::Binding& binding,
                                                           std::string_view live_capture_id);

}  // namespace tessaline::terminal::flow
