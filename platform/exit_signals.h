// The signals that ask the program to end from outside it: SIGTERM (a
// log-out, `kill`, a service manager), SIGINT (Ctrl+C where it was started)
// and SIGHUP (its terminal went away). Their default action ends the process
// at once, without the ordered shutdown that the window's close and the end
// of the runner's input run; here they are blocked instead and read from a
// signalfd by a thread of this object, which calls `on_first` for the first
// of them only. Later ones are read and dropped: the exit they would start
// is already under way, and it runs once.
//
// The signals are blocked in the thread that creates the object, and every
// thread started after it inherits that, so create it before any other
// thread exists: a thread that still took them would end the process by
// their default action. Libraries may start threads while they load,
// before main() runs (WebKit's JavaScript engine does): a program that runs
// such a program in its own place blocks the signals first
// (block_exit_signals), as a blocked mask and pending signals outlive an
// exec. Child processes reset their signal mask when they
// start (platform/child_process.h, the pseudo terminal's spawn), so the
// programs we run still take these signals as usual.
//
// Thread-safety: create, start and destroy on one thread; `on_first` runs
// on the object's own thread, which the destructor wakes and joins.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tessaline::platform {

class ExitSignals {
 public:
  // Blocks the three signals and opens their signalfd; a signal that comes
  // before start() waits there.
  [[nodiscard]] static Result<std::unique_ptr<ExitSignals>> block();

  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;
  // Stops the thread and unblocks the signals in the calling thread: a
  // signal still pending then takes its default action.
  ~ExitSignals();

  // Starts reading; `on_first` is called once, with the first signal.
  [[nodiscard]] Result<void> start(std::function<void(int signal)> on_first);

 private:
  ExitSignals(UniqueFd signals, UniqueFd wake);
  void read_until_stopped(const std::function<void(int)>& on_first) const;

  UniqueFd signals_;    // the signalfd
  UniqueFd wake_;       // an eventfd the destructor raises to end the thread
  std::thread reader_;  // started by start(), joined by the destructor
};

// The three signals, as the mask that block() adds.
sigset_t exit_signal_set();

// Blocks the three signals in the calling thread, for a program about to
// exec another that watches them.
void block_exit_signals();

}  // namespace tessaline::platform
