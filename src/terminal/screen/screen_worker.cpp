#include "src/terminal/screen/screen_worker.h"

#include <system_error>

#include "platform/thread_name.h"

namespace tessaline::terminal {

ScreenWorker::ScreenWorker(std::uint16_t rows, std::uint16_t cols) : model_(rows, cols) {}

ScreenWorker::~ScreenWorker() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  stop();
}

Result<void> ScreenWorker::start(std::string name, std::function<void()> before_draw) {
  std::lock_guard lock(mutex_);
  if (running_ || stopping_) return fail("Screen worker already started.");
  before_draw_ = std::move(before_draw);
  try {
    thread_ = std::thread([this, name = std::move(name)] {
      platform::name_current_thread(name);
      run();
    });
  } catch (const std::system_error&) {
    return fail("Unable to allocate terminal worker.");
  }
  running_ = true;
  return {};
}

void ScreenWorker::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  queued_.notify_all();
  if (ending.joinable()) ending.join();
}

bool ScreenWorker::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void ScreenWorker::feed(flow::SharedChunk chunk) {
  std::unique_lock lock(mutex_);
  while (!wait_room(lock, std::chrono::hours(1))) {
  }
  if (!running_) {
    // No thread (not started, or stopped): nothing is queued or being
    // drawn, so drawing here keeps the order.
    model_.feed(chunk.span());
    return;
  }
  queue_.push_back(std::move(chunk));
  const bool wake = worth_waking();
  lock.unlock();
  if (wake) queued_.notify_one();
}

bool ScreenWorker::wait_for_room(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return wait_room(lock, timeout);
}

bool ScreenWorker::wait_room(std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds timeout) const {
  if (has_room()) return true;
  ++room_waiters_;
  const bool resumed =
      drawn_.wait_for(lock, timeout, [&] { return !running_ || queue_.size() <= kResumeChunks; });
  --room_waiters_;
  return resumed;
}

session::Snapshot ScreenWorker::snapshot(std::uint64_t sequence,
                                         std::uint64_t accepted_bytes) const {
  return read([&](const ScreenModel& model) {
    return session::take_snapshot(model, sequence, accepted_bytes);
  });
}

void ScreenWorker::resize(std::uint16_t rows, std::uint16_t cols) {
  std::unique_lock lock(mutex_);
  wait_drawn(lock);
  model_.resize(rows, cols);
}

void ScreenWorker::wait_drawn(std::unique_lock<std::mutex>& lock) const {
  ++drain_waiters_;
  if (!queue_.empty()) queued_.notify_one();
  drawn_.wait(lock, [&] { return queue_.empty() && !drawing_; });
  --drain_waiters_;
}

void ScreenWorker::run() {
  drawer_.bind_to_current_thread();
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return worth_waking(); });
    // Once awake the thread draws until the queue is empty. A stop still
    // draws what was queued before it: a read after the stop sees every
    // chunk. Waiters are woken outside the lock, and only once they can go
    // on: a held-back producer when taking a chunk leaves kResumeChunks, a
    // reader once the last chunk is drawn.
    while (!queue_.empty()) {
      flow::SharedChunk chunk = std::move(queue_.front());
      queue_.pop_front();
      drawing_ = true;
      const bool room = room_waiters_ > 0 && queue_.size() <= kResumeChunks;
      lock.unlock();
      if (room) drawn_.notify_all();
      if (before_draw_) before_draw_();
      // Outside the lock: only the worker's own thread draws so.
      drawer_.check();
      model_.feed(chunk.span());
      chunk = {};
      lock.lock();
      drawing_ = false;
    }
    if (stopping_) break;
    if (drain_waiters_ > 0 || room_waiters_ > 0) {
      lock.unlock();
      drawn_.notify_all();
      lock.lock();
    }
  }
  running_ = false;
  lock.unlock();
  drawn_.notify_all();
}

}  // namespace tessaline::terminal
