#include "platform/exit_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace tessaline::platform {

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<ExitSignals>> ExitSignals::block() {
  const sigset_t set = exit_signal_set();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return fail(std::string("The exit signals cannot be blocked: ") + std::strerror(rc) + ".");
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  const int signals_error = errno;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_error = errno;
  if (!signals || !wake) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fail(std::string("The exit signals cannot be watched: ") +
                std::strerror(!signals ? signals_error : wake_error) + ".");
  }
  return std::unique_ptr<ExitSignals>(new ExitSignals(std::move(signals), std::move(wake)));
}

ExitSignals::ExitSignals(UniqueFd signals, UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {}

ExitSignals::~ExitSignals() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
    pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    signalfd_siginfo info{};
    // Every signal waiting is read, so that none is left to act later.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (!called) {
        called = true;
        on_first(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace tessaline::platform
