#include "platform/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace tessaline::platform {
namespace {

// The pipe's write end while an object catches the signals, else -1.
std::atomic<int> g_signal_pipe{-1};

void on_exit_signal(int signal) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  // A full pipe already holds a signal for the reader: dropping this one
  // loses nothing, as only the first counts.
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

Error os_failure(int error) {
  return Error{std::string("The exit signals cannot be caught: ") + std::strerror(error) + "."};
}

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kExitSignals) sigaddset(&set, signal);
  return set;
}

// Whoever started the program asked that this signal not reach it (nohup
// for SIGHUP, a shell's background job for SIGINT): as a shell leaves such
// a signal's trap alone, it is not caught, and stays ignored.
bool started_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Lets the three signals through again when it goes, whatever install()
// made of them.
struct ReleaseHeldSignals {
  ~ReleaseHeldSignals() {
    const sigset_t set = exit_signal_set();
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
};

}  // namespace

void hold_exit_signals() {
  const sigset_t set = exit_signal_set();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<ExitSignals>> ExitSignals::install() {
  const ReleaseHeldSignals release;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_failure(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto wake = WakeSignal::create();
  if (!wake) return fail(os_failure(errno));
  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, write_end.get()))
    return fail("The exit signals are already caught.");
  std::unique_ptr<ExitSignals> signals(
      new ExitSignals(std::move(read_end), std::move(write_end), std::move(*wake)));
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  // Interrupted system calls resume where they can.
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
    struct sigaction& found = signals->previous_[i];
    if (::sigaction(kExitSignals[i], nullptr, &found) == 0 && started_ignored(found)) continue;
    if (::sigaction(kExitSignals[i], &action, nullptr) != 0) {
      const int error = errno;
      // The destructor puts back the ones already replaced.
      for (std::size_t j = i; j < kExitSignals.size(); ++j)
        ::sigaction(kExitSignals[j], nullptr, &signals->previous_[j]);
      return fail(os_failure(error));
    }
  }
  return signals;
}

ExitSignals::ExitSignals(UniqueFd read_end, UniqueFd write_end, WakeSignal wake)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)), wake_(std::move(wake)) {}

ExitSignals::~ExitSignals() {
  for (std::size_t i = 0; i < kExitSignals.size(); ++i)
    ::sigaction(kExitSignals[i], &previous_[i], nullptr);
  g_signal_pipe.store(-1);
  if (reader_.joinable()) {
    wake_.raise();
    reader_.join();
  }
}

Result<void> ExitSignals::start(std::function<void(int signal)> on_first) {
  if (reader_.joinable()) return fail("The exit signals are already watched.");
  try {
    reader_ = std::thread([this, on_first = std::move(on_first)] {
      name_current_thread("exit-signals");
      read_until_stopped(on_first);
    });
  } catch (const std::system_error& error) {
    return fail(std::string("The exit signals cannot be watched: ") + error.what() + ".");
  }
  return {};
}

void ExitSignals::read_until_stopped(const std::function<void(int)>& on_first) const {
  bool called = false;
  for (;;) {
    pollfd ready[2] = {{read_end_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char caught[64];
    // Everything waiting is read, so that the pipe never fills, and before
    // a stop: a signal caught before the stop was asked for is taken.
    for (ssize_t got; (got = ::read(read_end_.get(), caught, sizeof caught)) > 0;) {
      if (!called) {
        called = true;
        on_first(caught[0]);
      }
    }
    if (ready[1].revents != 0) return;
  }
}

}  // namespace tessaline::platform
