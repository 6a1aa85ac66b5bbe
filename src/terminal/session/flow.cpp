#include "src/terminal/session/flow.h"

#include "src/terminal/session/ipc_events.h"
#include "src/terminal/session/session_state.h"

namespace tessaline::terminal::flow {

bool output_blocked(const session::SessionState& state) {
  // A full-size chunk is the test, whatever the next chunk's length: the
  // reader cannot know it before it reads.
  return state.error.has_value() || state.queued_bytes + kReadChunk > kQueueBytes ||
         state.queue.size() >= kQueueFrames;
}

Result<void> accept_output(session::SessionState& state, std::span<const std::uint8_t> bytes,
                           OutputRecorder& recorder) {
  if (bytes.empty() || bytes.size() > kReadChunk || output_blocked(state)) {
    return fail("Terminal output is backpressured.");
  }
  const std::uint64_t sequence = state.sequence + 1;
  const std::uint64_t start = state.accepted_bytes;
  // The one copy of the chunk: the recorder, the screen and the frame share
  // it.
  const SharedChunk chunk = SharedChunk::copy_of(bytes);
  if (!recorder.record_output(OutputChunk{chunk, sequence, start})) {
    // The chunk is lost on purpose: output that could not be recorded is
    // never shown, so a recording has no silent gaps.
    state.error = "capture_failed";
    publish_state(state);
    return fail("Terminal capture failed; output acceptance stopped.");
  }
  state.live.append_live_output(sequence, start, bytes);
  // Queued under the state lock with the counters below, so a snapshot
  // under the same lock, which waits for the screen to draw its queue,
  // shows exactly the output counted.
  state.screen->feed(chunk);
  state.sequence = sequence;
  state.accepted_bytes += bytes.size();
  state.queued_bytes += bytes.size();
  state.queue.push_back(QueuedFrame{chunk, sequence, start + bytes.size()});
  pump_output(state);
  return {};
}

void pump_output(session::SessionState& state) {
  if (!state.attachment) return;
  ipc::AttachmentState& attachment = *state.attachment;
  while (attachment.in_flight.size() < kWindowFrames && !state.queue.empty()) {
    QueuedFrame& frame = state.queue.front();
    const std::uint64_t length = frame.bytes.size();
    if (state.in_flight_bytes + length > kWindowBytes) return;
    const ipc::SessionEvent event =
        ipc::OutputEvent{attachment.id, frame.sequence, frame.end_offset, frame.bytes.span()};
    if (!attachment.sender(event)) {
      // The view is gone; the frame waits for the next view.
      state.attachment.reset();
      state.in_flight_bytes = 0;
      return;
    }
    attachment.in_flight.push_back(InFlightFrame{frame.sequence, frame.end_offset, length});
    state.in_flight_bytes += length;
    state.queued_bytes -= length;
    state.queue.pop_front();
  }
}

Result<void> apply_ack(session::SessionState& state, std::string_view attachment_id,
                       std::uint64_t sequence, std::uint64_t end_offset) {
  if (!state.attachment || state.attachment->id != attachment_id) {
    return fail("Stale terminal attachment.");
  }
  ipc::AttachmentState& attachment = *state.attachment;
  const AckPosition position{sequence, end_offset};
  if (position == attachment.acked) return {};
  std::size_t covered = 0;
  while (covered < attachment.in_flight.size() &&
         (attachment.in_flight[covered].sequence != sequence ||
          attachment.in_flight[covered].end_offset != end_offset)) {
    ++covered;
  }
  if (covered == attachment.in_flight.size()) return fail("Invalid terminal ACK boundary.");
  for (std::size_t i = 0; i <= covered; ++i) {
    state.in_flight_bytes -= attachment.in_flight.front().length;
    attachment.in_flight.pop_front();
  }
  attachment.acked = position;
  pump_output(state);
  return {};
}

Result<void> ack_session_output(session::LocalSession& session, std::string_view attachment_id,
                                std::uint64_t sequence, std::uint64_t end_offset) {
  Result<void> outcome;
  {
    auto state = session.state.lock();
    if (!state) return fail("Terminal session state is unusable.");
    outcome = apply_ack(**state, attachment_id, sequence, end_offset);
  }
  session.wakeup.notify_all();
  return outcome;
}

void publish_state(session::SessionState& state) {
  if (!state.attachment) return;
  (void)state.attachment->sender(ipc::StateEvent{session::snapshot_session_state(state)});
}

Result<context_live::LiveProjection> read_live_output_gate(session::SessionState& state,
                                                           const session::Binding& binding,
                                                           std::string_view live_capture_id) {
  if (state.error || state.state == "closed") return fail("Live terminal output is unavailable.");
  if (!state.attachment) return fail("Live terminal attachment unavailable.");
  return context_live::read_live_capture_item(state.live, binding, state.attachment->id,
                                              live_capture_id, state.sequence);
}

}  // namespace tessaline::terminal::flow
