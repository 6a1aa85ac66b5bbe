// LocalRequestOwner: the owner of the one retained local request review of
// the process, under one lock with one condition variable for its waiters.
//
// This is the part the window and exit hooks reach; the context compiler
// fills in the retained review. Thread-safe: `retained` is behind the owner
// lock, which is taken before the local AI slot lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tessaline::terminal::context_request_ownership {

struct RetainedRequest {
  bool local_ai_owner_bound = false;
};

struct LocalRequestOwner {
  std::mutex mutex;  // guards retained
  std::condition_variable changed;
  std::optional<RetainedRequest> retained;
};

// Drops a retained review that has a live local AI runtime owner and wakes
// the waiters; otherwise changes nothing.
inline void shutdown_local_ai_owner(LocalRequestOwner& owner) {
  std::lock_guard lock(owner.mutex);
  if (owner.retained && owner.retained->local_ai_owner_bound) {
    owner.retained.reset();
    owner.changed.notify_all();
  }
}

}  // namespace tessaline::terminal::context_request_ownership
