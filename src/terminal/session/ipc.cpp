#include "src/terminal/session/ipc.h"

#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <vector>

#include "common/clock.h"
#include "common/uuid.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal/session/flow.h"
#include "src/terminal/session/session_state.h"

namespace tessaline::terminal::ipc {
namespace {

template <class Out>
void append_text(Out& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

template <class Out>
void append_number(Out& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.insert(out.end(), digits, end);
}

// The hot path: written by hand; an attachment id is our own UUID text and
// needs no escaping.
template <class Out>
void append_output_event_json(Out& out, const OutputEvent& output) {
  append_text(out, R"({"kind":"output","attachment_id":")");
  append_text(out, output.attachment_id);
  append_text(out, R"(","sequence":)");
  append_number(out, output.sequence);
  append_text(out, R"(,"end_offset":)");
  append_number(out, output.end_offset);
  append_text(out, R"(,"length":)");
  append_number(out, output.bytes.size());
  out.push_back('}');
}

Json event_value(const SessionEvent& event) {
  Json value = Json::object();
  if (const auto* attached = std::get_if<AttachedEvent>(&event)) {
    value["kind"] = "attached";
    value["attachment"] = serialize_attachment_to_value(attached->attachment);
  } else if (const auto* state = std::get_if<StateEvent>(&event)) {
    value["kind"] = "state";
    value["diagnostics"] = session::serialize_diagnostics_to_value(state->diagnostics);
  }
  return value;
}

}  // namespace

Json serialize_attachment_to_value(const Attachment& attachment) {
  Json value = Json::object();
  value["id"] = attachment.id;
  value["read_only"] = attachment.read_only;
  value["snapshot"] = session::serialize_snapshot_to_value(attachment.snapshot);
  return value;
}

std::string serialize_attachment_json(const Attachment& attachment) {
  return serialize_attachment_to_value(attachment).dump();
}

std::string session_event_json(const SessionEvent& event) {
  if (const auto* output = std::get_if<OutputEvent>(&event)) {
    std::string out;
    out.reserve(128);
    append_output_event_json(out, *output);
    return out;
  }
  return event_value(event).dump();
}

namespace {

// One message of the channel: the kind byte, then the payload.
std::vector<std::uint8_t> frame_message(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> message;
  message.reserve(bytes.size() + 1);
  message.push_back(kind);
  message.insert(message.end(), bytes.begin(), bytes.end());
  return message;
}

}  // namespace

Result<void> send_output_frame(shell::Channel& channel, std::uint8_t kind,
                               std::span<const std::uint8_t> bytes) {
  if (!channel.send(frame_message(kind, bytes))) return fail("Terminal renderer detached.");
  return {};
}

namespace {

// The two messages of an output event. A sender keeps them from one event
// to the next, so that a chunk's messages are written into buffers of the
// previous chunk rather than allocated each time.
struct OutputMessages {
  std::vector<std::uint8_t> described;
  std::vector<std::uint8_t> raw;
};

Result<void> send_event(shell::Channel& channel, const SessionEvent& event,
                        OutputMessages& messages) {
  const auto* output = std::get_if<OutputEvent>(&event);
  if (output == nullptr) {
    const std::string json = session_event_json(event);
    return send_output_frame(
        channel, kEventMessage,
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }
  // An output event and its bytes go to the channel in one hand-over: the
  // view is woken once for the pair, and the bytes are sent only when the
  // event was.
  messages.described.clear();
  messages.described.push_back(kEventMessage);
  append_output_event_json(messages.described, *output);
  messages.raw.clear();
  messages.raw.push_back(kOutputMessage);
  messages.raw.insert(messages.raw.end(), output->bytes.begin(), output->bytes.end());
  const std::array<std::span<const std::uint8_t>, 2> pair{messages.described, messages.raw};
  if (!channel.send_all(pair)) return fail("Terminal renderer detached.");
  return {};
}

}  // namespace

Result<void> send_session_event(shell::Channel& channel, const SessionEvent& event) {
  OutputMessages messages;
  return send_event(channel, event, messages);
}

EventSender channel_event_sender(std::shared_ptr<shell::Channel> channel) {
  // Called only with the session's state lock held, so never twice at once;
  // a copy of the sender keeps buffers of its own.
  return [channel = std::move(channel), messages = OutputMessages{}](
             const SessionEvent& event) mutable { return send_event(*channel, event, messages); };
}

Result<Attachment> attach_session(session::LocalSession& session, bool read_only,
                                  EventSender sender) {
  if (!session.account_current()) return fail("Terminal app session changed.");
  Attachment attachment;
  {
    auto guard = session.state.lock();
    if (!guard) return fail("Terminal session state is unusable.");
    session::SessionState& state = **guard;
    attachment = Attachment{TRY(uuid::random_v4(system_random())), read_only,
                            state.screen->snapshot(state.sequence, state.accepted_bytes)};
    TRY(sender(AttachedEvent{attachment}));
    state.live.drop_capture();
    state.attachment = AttachmentState{attachment.id,
                                       {},
                                       std::move(sender),
                                       flow::AckPosition{state.sequence, state.accepted_bytes},
                                       read_only};
    // The snapshot already shows every frame accepted so far.
    state.queue.clear();
    state.queued_bytes = 0;
    state.in_flight_bytes = 0;
    flow::publish_state(state);
  }
  session.wakeup.notify_all();
  return attachment;
}

Result<void> detach_session(session::LocalSession& session, std::string_view attachment_id) {
  {
    auto guard = session.state.lock();
    if (!guard) return fail("Terminal session state is unusable.");
    TRY(detach_session(**guard, attachment_id));
  }
  session.wakeup.notify_all();
  return {};
}

Result<void> detach_session(session::SessionState& state, std::string_view attachment_id) {
  if (!state.attachment || state.attachment->id != attachment_id) {
    return fail("Stale terminal attachment.");
  }
  state.attachment.reset();
  state.live.drop_capture();
  state.in_flight_bytes = 0;
  return {};
}

Result<std::string> read_attached_live_output(session::SessionState& state,
                                              const session::Binding& binding,
                                              std::string_view attachment_id) {
  if (!state.attachment || state.attachment->id != attachment_id) {
    return fail("Stale terminal attachment.");
  }
  if (state.error || state.state == "closed") return fail("Live terminal output is unavailable.");
  return context_live::capture_live_output(state.live, binding, attachment_id, state.sequence,
                                           state.accepted_bytes);
}

Result<void> require_writable_attachment(const session::SessionState& state,
                                         std::string_view attachment_id) {
  if (!state.attachment || state.attachment->id != attachment_id) {
    return fail("Stale terminal attachment.");
  }
  if (state.attachment->read_only) return fail("Terminal attachment is read-only.");
  return {};
}

Result<void> require_writable_session(session::LocalSession& session,
                                      std::string_view attachment_id) {
  {
    auto guard = session.state.lock();
    if (!guard) return fail("Terminal session state is unusable.");
    TRY(require_writable_attachment(**guard, attachment_id));
  }
  if (session.stop_requested()) return fail("Terminal is closed or its app session changed.");
  return {};
}

}  // namespace tessaline::terminal::ipc
