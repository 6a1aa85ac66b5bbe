// The values of a session's output channel: the attachment a view holds,
// the events sent to it, and the attachment slot the session's state keeps
// for the attached view (its in-flight window, its sender and its
// acknowledged position). The channel's operations are in ipc.h.
//
// Plain values; an EventSender is called only with the session's state lock
// held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "src/terminal/screen/flow_frames.h"
#include "src/terminal/screen/session_view.h"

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

}  // namespace tessaline::terminal::ipc
