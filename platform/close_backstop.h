// The last resort of a close the window's loop cannot carry out. A close
// asked for (the window manager's, a close button's or an exit signal's)
// arms it; unless it is disarmed within its limit, as the shell does once
// the loop has ended, it runs its end, which ends the process. The loop
// runs the page's own limit of the close on a timer, so a loop held by a
// call that does not return (a toolkit's bus call, a nested wait) would
// otherwise keep the window, and the program, for ever.
//
// The end runs on the backstop's own thread while the loop may hold any
// lock or toolkit state: it calls no GTK and takes no lock of the
// program's.
//
// Thread-safety: arm() and disarm() from any thread. The one waiting thread
// is owned by the backstop and joined by its destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tessaline::platform {

class CloseBackstop {
 public:
  CloseBackstop(std::chrono::milliseconds limit, std::function<void()> end);
  CloseBackstop(const CloseBackstop&) = delete;
  CloseBackstop& operator=(const CloseBackstop&) = delete;
  // Disarms and joins the thread.
  ~CloseBackstop();

  // Starts the limit; a later arm does not move it: the first close asked
  // for is the one the person waits on.
  void arm();
  // For good: an arm after it does nothing.
  void disarm();

 private:
  void wait();

  const std::chrono::milliseconds limit_;
  const std::function<void()> end_;
  std::mutex mutex_;  // guards deadline_ and disarmed_; a leaf lock
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // armed
  bool disarmed_ = false;
  std::thread thread_;  // last: started once the state above is made
};

}  // namespace tessaline::platform
