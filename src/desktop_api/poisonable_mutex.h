// A mutex that remembers when a holder failed (left its critical section by
// an exception): such a lock is poisoned for the rest of the process and
// every later lock() reports it instead of handing out state that may be
// half-changed.
//
// Thread-safe; the guard is owned by one thread.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace tessaline::desktop_api {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }
    void unlock() { lock_.unlock(); }

   private:
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The held lock, or nothing (already released) when it is poisoned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // For tests of the poisoned paths.
  void poison() {
    std::lock_guard<std::mutex> hold(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tessaline::desktop_api
