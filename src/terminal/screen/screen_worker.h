// The worker that draws a screen model: accepted chunks are queued to it in
// acceptance order and drawn on a thread of its own, so the thread that
// reads the console goes on reading while the screen catches up.
//
// Every read of the model (a snapshot, an attach, a resize, a recording's
// snapshot) first waits until every queued chunk is drawn: a reader sees
// exactly the chunks queued before it, and never half of one. The queue
// holds at most kQueueChunks chunks; a producer waits for room and no chunk
// is ever dropped. A producer held back by a full queue is woken once half
// of it is drawn, not after every chunk, so a screen that lags costs its
// producer one wake-up per kQueueChunks / 2 chunks. The chunks are the
// accepted bytes themselves, shared with the output queue, not copies.
//
// Before its thread is started, and once it is stopped, chunks are drawn on
// the producer's thread: the model is the same either way, only slower.
//
// Thread-safety: every member may be called from any thread. Chunks must
// come from one producer at a time, in stream order; the owner's lock
// orders them (the session's state lock, the recording lock), and a read
// that must match a position of the stream is made under that same lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/result.h"
#include "common/thread_check.h"
#include "src/terminal/screen/flow_frames.h"
#include "src/terminal/screen/screen.h"
#include "src/terminal/screen/session_view.h"

namespace tessaline::terminal {

class ScreenWorker {
 public:
  // 128 KiB of console output at most: enough for the reader to run ahead
  // of a slow draw without holding much memory after the view acked.
  static constexpr std::size_t kQueueChunks = 32;
  // The thread is woken once this many chunks wait, or when someone waits
  // for the model: a lone chunk is drawn only when it is read, and a stream
  // costs one wake-up per kWakeChunks chunks instead of one per chunk.
  static constexpr std::size_t kWakeChunks = 8;
  // A producer that found the queue full waits until no more than this
  // many chunks are left.
  static constexpr std::size_t kResumeChunks = kQueueChunks / 2;

  // A model of rows x cols, as ScreenModel takes them; no thread yet.
  ScreenWorker(std::uint16_t rows, std::uint16_t cols);
  ScreenWorker(const ScreenWorker&) = delete;
  ScreenWorker& operator=(const ScreenWorker&) = delete;
  // Chunks still queued are dropped (no one can read them any more), then
  // the thread is joined.
  ~ScreenWorker();

  // Starts the thread, named `name`; at most once. `before_draw` (a test
  // seam) runs on the thread before each chunk is drawn.
  Result<void> start(std::string name, std::function<void()> before_draw = {});
  // Draws what is queued, then ends and joins the thread; later chunks are
  // drawn on their producer's thread. Repeating it does nothing.
  void stop();
  bool running() const;

  // Queues one chunk; a full queue holds it back until kResumeChunks are
  // left.
  void feed(flow::SharedChunk chunk);
  // Waits at most `timeout` for room for one chunk, as feed() does; whether
  // there is room. Lets a producer wait before it takes the locks feed()
  // runs under.
  bool wait_for_room(std::chrono::milliseconds timeout) const;

  // Once every queued chunk is drawn, `read_model` on the model; what it
  // returns. The model cannot change while it runs.
  template <class Read>
  decltype(auto) read(Read&& read_model) const {
    std::unique_lock lock(mutex_);
    wait_drawn(lock);
    return std::forward<Read>(read_model)(std::as_const(model_));
  }
  // The snapshot of the model with every queued chunk drawn, at the stream
  // position the caller holds it at.
  session::Snapshot snapshot(std::uint64_t sequence, std::uint64_t accepted_bytes) const;
  // Resizes the model after every queued chunk is drawn.
  void resize(std::uint16_t rows, std::uint16_t cols);

 private:
  void run();
  void wait_drawn(std::unique_lock<std::mutex>& lock) const;
  // With the lock held: true at once when there is room, else waits (at
  // most `timeout`) until the queue is down to kResumeChunks.
  bool wait_room(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) const;

  bool worth_waking() const {
    return stopping_ || queue_.size() >= kWakeChunks || (drain_waiters_ > 0 && !queue_.empty());
  }
  bool has_room() const { return !running_ || queue_.size() < kQueueChunks; }

  // Guards every member below; model_ too, except while drawing_ is set,
  // when the thread alone draws on it. A leaf lock: taken under the
  // session's state lock or recording lock, never the other way round.
  mutable std::mutex mutex_;
  // The thread waits for kWakeChunks chunks, a waiting reader or the stop.
  mutable std::condition_variable queued_;
  mutable std::condition_variable drawn_;  // producers, readers and the stop wait for the thread
  std::deque<flow::SharedChunk> queue_;    // oldest first
  ScreenModel model_;
  mutable std::size_t drain_waiters_ = 0;  // readers waiting for the queue to be drawn
  mutable std::size_t room_waiters_ = 0;   // producers waiting for room
  bool drawing_ = false;                   // the thread holds a chunk taken from the queue
  bool running_ = false;                   // from start() until the thread's last act
  bool stopping_ = false;                  // the thread ends once the queue is empty
  std::function<void()> before_draw_;
  // The worker's thread, bound as it starts; the draw outside the lock
  // checks it.
  thread_check::ThreadOwner drawer_;
  std::thread thread_;
};

}  // namespace tessaline::terminal
