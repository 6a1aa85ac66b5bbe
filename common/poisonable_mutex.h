// PoisonableMutex<T>: a value guarded by one mutex that becomes unusable
// ("poisoned") when a holder fails while holding it, so that half-updated
// state is never used again by accident.
//
// A holder fails when an exception unwinds through its guard, or when it
// calls Guard::poison() on purpose (the explicit form for code that gives up
// half-way without throwing). lock() refuses a poisoned mutex; the few
// readers that must see the fields anyway (a busy test that may not block an
// exit forever, a close that must go ahead) use lock_through_poison(), which
// always yields the guard and never clears the poison.
//
// lock() may block, so it checks that the calling thread may wait
// (thread_check::NoWaitScope); a thread that must not uses try_lock().
//
// Thread-safe. The guard is the only way to reach the value; it must not
// outlive the PoisonableMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/thread_check.h"

namespace tessaline {

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

    // Marks the value unusable for every later lock(); the guard stays valid.
    void poison() noexcept { owner_->poisoned_.store(true, std::memory_order_release); }

    // Waits on `condition` with this guard's lock released meanwhile, as
    // std::condition_variable::wait_for does; the value may have changed
    // when it returns.
    template <class Rep, class Period>
    void wait_for(std::condition_variable& condition,
                  const std::chrono::duration<Rep, Period>& timeout) {
      (void)condition.wait_for(lock_, timeout);
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Guard(PoisonableMutex* owner, std::try_to_lock_t)
        : owner_(owner),
          lock_(owner->mutex_, std::try_to_lock),
          exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonableMutex() = default;
  template <class... Args>
  explicit PoisonableMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // The guard, or nothing when an earlier holder failed while holding it.
  std::optional<Guard> lock(std::source_location where = std::source_location::current()) {
    thread_check::check_may_wait(where);
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // lock() without waiting: kBusy while another thread holds the mutex.
  enum class Tried { kLocked, kBusy, kPoisoned };
  Tried try_lock(std::optional<Guard>& guard) {
    Guard tried(this, std::try_to_lock);
    if (!tried.lock_.owns_lock()) {
      tried.owner_ = nullptr;
      return Tried::kBusy;
    }
    if (poisoned_.load(std::memory_order_acquire)) return Tried::kPoisoned;
    guard.emplace(std::move(tried));
    return Tried::kLocked;
  }

  // The guard even when poisoned; for the readers that must go ahead anyway.
  Guard lock_through_poison() { return Guard(this); }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;  // guards value_; a leaf lock unless the owner documents an order
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tessaline
