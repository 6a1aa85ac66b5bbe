// The values of a session's output flow: the bytes of one accepted chunk,
// shared by everything that keeps them; the frames of the accepted byte
// stream that wait in the output queue, the frames in flight to the
// attached view with the view's acknowledged position, and the chunk a
// recorder sees before anything else does. The flow's operations are in
// flow.h; the session's state, which holds these, in session_state.h.
//
// Plain values and one interface; no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

#include "common/result.h"
#include "src/terminal/screen/session_view.h"

namespace tessaline::terminal::flow {

// The limits a session reports are the ones it enforces.
inline constexpr std::size_t kReadChunk = session::kReadChunk;
inline constexpr std::uint64_t kQueueBytes = session::kQueueLimit;
inline constexpr std::size_t kQueueFrames = session::kFrameLimit;
inline constexpr std::size_t kWindowFrames = session::kFrameLimit;
inline constexpr std::uint64_t kWindowBytes = session::kHighWatermark;

// The bytes of one accepted chunk: copied once when the chunk is accepted,
// then shared, never changed, by its frame in the output queue, the screen
// queues and the recorder. Copying a SharedChunk copies a reference.
class SharedChunk {
 public:
  SharedChunk() = default;
  static SharedChunk copy_of(std::span<const std::uint8_t> bytes) {
    SharedChunk chunk;
    chunk.size_ = bytes.size();
    if (bytes.empty()) return chunk;
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    chunk.bytes_ = std::move(buffer);
    return chunk;
  }

  std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// One accepted chunk waiting for a view: stream bytes end_offset - size()
// to end_offset - 1.
struct QueuedFrame {
  SharedChunk bytes;
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
};

// Frames accepted and not yet sent, oldest first.
using OutputQueue = std::deque<QueuedFrame>;

struct InFlightFrame {
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t length = 0;
};

// The acknowledged position of a view: the last frame it has processed.
struct AckPosition {
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;

  friend bool operator==(const AckPosition&, const AckPosition&) = default;
};

// A chunk as the recorder sees it: its bytes, its sequence number and the
// number of bytes accepted before it.
struct OutputChunk {
  SharedChunk bytes;
  std::uint64_t sequence = 0;
  std::uint64_t start_offset = 0;
};

// What output acceptance knows of a recorder: one operation.
class OutputRecorder {
 public:
  virtual ~OutputRecorder() = default;
  virtual Result<void> record_output(const OutputChunk& chunk) = 0;
};

}  // namespace tessaline::terminal::flow
