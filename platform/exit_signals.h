// The signals that ask the program to end from outside it: SIGTERM (a
// log-out, `kill`, a service manager), SIGINT (Ctrl+C where it was started)
// and SIGHUP (its terminal went away). Their default action ends the process
// at once, without the ordered shutdown that the window's close and the end
// of the runner's input run. Here each is caught by a handler that only
// writes its number into a pipe (the self-pipe: nothing else is safe in a
// handler), and a thread of this object reads the pipe and calls
// `on_first` for the first signal only. Later ones are read and dropped:
// the exit they would start is already under way, and it runs once. One
// that the program was started with ignored (`nohup` ignores SIGHUP, a
// shell's background job SIGINT) is left ignored, as a shell leaves the
// trap of a signal ignored at its entry: it neither ends the program nor
// reaches `on_first`.
//
// Between the program's first instruction and install() the signals are
// held (hold_exit_signals): blocked, so that one that comes then waits
// instead of ending the process by its default action. A blocked mask
// survives an exec, which resets only caught signals, so the program holds
// them across its own re-execution too. install() lets them through again
// once its handler is in place (and also when it fails), so no thread
// started afterwards inherits the mask, and the programs we run start with
// their default actions and no signal blocked. A call blocked in another
// thread may see EINTR when a signal lands there.
//
// Thread-safety: at most one object per process; install, start and destroy
// on one thread. `on_first` runs on the object's own thread, which the
// destructor wakes and joins after it has put the previous actions back.
#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "common/result.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace tessaline::platform {

class ExitSignals {
 public:
  // Catches the three signals (not one whose action found is SIG_IGN, which
  // stays so), then unblocks them in the calling thread
  // (a signal held since the start lands in the handler then); one that
  // comes before start() waits in the pipe. Fails when another object
  // already catches them, after unblocking them all the same.
  [[nodiscard]] static Result<std::unique_ptr<ExitSignals>> install();

  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;
  ~ExitSignals();

  // Starts reading; `on_first` is called once, with the first signal.
  [[nodiscard]] Result<void> start(std::function<void(int signal)> on_first);

 private:
  ExitSignals(UniqueFd read_end, UniqueFd write_end, WakeSignal wake);
  void read_until_stopped(const std::function<void(int)>& on_first) const;

  UniqueFd read_end_;                           // the self-pipe, read by the thread
  UniqueFd write_end_;                          // written by the handler (non-blocking)
  WakeSignal wake_;                             // raised by the destructor to end the thread
  std::array<struct sigaction, 3> previous_{};  // the actions install() found, put back
  std::thread reader_;                          // started by start(), joined by the destructor
};

// The three signals, in the order install() catches them.
inline constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// Blocks the three signals in the calling thread, the program's first, until
// install() (one that comes meanwhile waits for the handler). Called first
// thing in main, before any other thread starts.
void hold_exit_signals();

}  // namespace tessaline::platform
