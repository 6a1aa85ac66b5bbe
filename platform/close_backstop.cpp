/*
 * Runs a one-shot watchdog on its own thread, which sleeps until armed, then until the deadline or
 * a disarm, whichever comes first.
 */
#include "platform/close_backstop.h"

#include <utility>

#include "platform/thread_name.h"

namespace tessaline::platform {

CloseBackstop::CloseBackstop(std::chrono::milliseconds limit, std::function<void()> end)
    : limit_(limit), end_(std::move(end)), thread_([this] { wait(); }) {}

CloseBackstop::~CloseBackstop() {
  // Must precede the join: a thread that was never armed would otherwise sleep on and block it for
  // ever.
  disarm();
  thread_.join();
}

void CloseBackstop::arm() {
  std::lock_guard lock(mutex_);
  if (disarmed_ || deadline_) return;
  deadline_ = std::chrono::steady_clock::now() + limit_;
  changed_.notify_all();
}

void CloseBackstop::disarm() {
  std::lock_guard lock(mutex_);
  disarmed_ = true;
  changed_.notify_all();
}

void CloseBackstop::wait() {
  name_current_thread("close-backstop");
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return disarmed_ || deadline_.has_value(); });
  if (disarmed_) return;
  const auto deadline = *deadline_;
  // The predicate is checked again at the timeout, so a disarm that got the lock first still wins.
  if (changed_.wait_until(lock, deadline, [this] { return disarmed_; })) return;
  // The lock stays held: a disarm that comes now waits, and the end does
  // not return.
  end_();
}

}  // namespace tessaline::platform
