// The owned local AI runtime slot: which terminal is selected for local
// analysis, whether the owned runtime is starting or held, and the count of
// runtime stops still running on their own threads.
//
// Thread-safety: the slot state is behind its poisonable lock (taken after
// the LocalRequestOwner lock); the stop count is atomic and read without the
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/poisonable_mutex.h"

namespace tessaline::terminal::context_local_setup {

// The started runtime as the slot sees it. `stop` is the platform's stop of
// the runtime process (nothing on this platform, where none can start).
class OwnedLocalRuntime {
 public:
  explicit OwnedLocalRuntime(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
  void mark_inactive() {
    if (stop_) stop_();
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  bool active() const {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  std::function<void()> stop_;
  mutable std::mutex mutex_;  // guards active_; a leaf lock
  bool active_ = true;
};

struct LocalAiSlotState {
  std::uint64_t selection_counter = 0;
  bool has_selection = false;
  std::shared_ptr<OwnedLocalRuntime> runtime;
  bool starting = false;
};

// Runs `body` on a new detached thread; throws std::system_error, as
// std::thread does, when no thread can start.
using StopThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

struct LocalAiSlot {
  PoisonableMutex<LocalAiSlotState> state;
  // Raised before each stop thread starts, lowered by it when its runtime
  // has stopped, or at once when the thread could not start: every raise
  // has exactly one lowering.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_stops =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // How a stop thread starts; tests make it fail.
  StopThreadStarter start_stop_thread = start_detached_thread;
};

// Drops the selection, advances the counter (staying at its largest value),
// takes a held runtime out and stops it on a thread of its own, or here when
// no thread can start. Goes ahead through a poisoned lock: releasing is
// always safe, and it cannot fail.
void release_owned_slot(LocalAiSlot& slot);

// Starting, held or still stopping, read under the slot lock even when an
// earlier holder failed while holding it.
bool local_ai_slot_active(LocalAiSlot& slot);

}  // namespace tessaline::terminal::context_local_setup
