// The Linux pseudo-console launcher: openpty, fork/execve, poll with a wake
// pipe for cancellable reads and writes, TIOCSWINSZ, waitpid.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "platform/pty/pseudo_terminal.h"
#include "platform/unique_fd.h"

namespace tessaline::platform::pty {
namespace {

std::unexpected<Error> system_failure(std::string_view what, int error) {
  return fail(std::string(what) + ": " + std::system_category().message(error));
}

Result<void> set_flag(int fd, int get, int set, int flag) {
  const int flags = ::fcntl(fd, get);
  if (flags < 0 || ::fcntl(fd, set, flags | flag) < 0) return system_failure("fcntl", errno);
  return {};
}

// The cancellation channel of one reader or writer. A cancel leaves a byte
// in the pipe until the call it wakes drains it, so a cancel sent while no
// call is waiting is not lost. Each cancel is also counted after its byte is
// written, so that a reader can tell without a system call that no cancel
// came since the last one it reported.
class WakePipe final : public IoCanceller {
 public:
  static Result<std::shared_ptr<WakePipe>> create() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return system_failure("pipe2", errno);
    return std::make_shared<WakePipe>(UniqueFd(ends[0]), UniqueFd(ends[1]));
  }

  WakePipe(UniqueFd read_end, UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

  void cancel() override {
    const char byte = 1;
    // A full pipe (EAGAIN) already holds a pending wake-up.
    while (::write(write_end_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    cancels_.fetch_add(1);
  }

  int fd() const { return read_end_.get(); }
  // How many cancels have been sent; each one's byte is in the pipe, or was
  // drained, before it is counted.
  std::uint64_t cancels() const { return cancels_.load(); }

  void drain() {
    char sink[64];
    while (::read(read_end_.get(), sink, sizeof sink) > 0) {
    }
  }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::atomic<std::uint64_t> cancels_{0};
};

enum class Readiness { ready, cancelled, timed_out, interrupted, failed };

// Waits until `fd` has one of `events` (or a hang-up or error, which the
// following read or write reports), or the wake pipe is written.
Readiness wait_ready(int fd, short events, WakePipe& wake, int timeout_ms, int& error) {
  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  const int count = ::poll(fds, 2, timeout_ms);
  if (count < 0) {
    error = errno;
    return error == EINTR ? Readiness::interrupted : Readiness::failed;
  }
  if (fds[1].revents != 0) {
    wake.drain();
    return Readiness::cancelled;
  }
  if (count == 0) return Readiness::timed_out;
  if (fds[0].revents & POLLNVAL) {
    error = EBADF;
    return Readiness::failed;
  }
  return Readiness::ready;
}

IoResult from_readiness(Readiness readiness, int error) {
  switch (readiness) {
    case Readiness::cancelled:
      return {IoStatus::cancelled, 0, 0};
    case Readiness::timed_out:
      return {IoStatus::would_block, 0, 0};
    case Readiness::interrupted:
      return {IoStatus::interrupted, 0, 0};
    default:
      return {IoStatus::failed, 0, error};
  }
}

// What a reader and a writer each own: a descriptor of the master side and
// a wake pipe of their own, so one can be cancelled without the other.
template <class Interface>
class ConsoleEnd : public Interface {
 public:
  ConsoleEnd(UniqueFd fd, std::shared_ptr<WakePipe> wake)
      : fd_(std::move(fd)), wake_(std::move(wake)) {}

  std::shared_ptr<IoCanceller> canceller() const final { return wake_; }

 protected:
  UniqueFd fd_;
  std::shared_ptr<WakePipe> wake_;
};

// Reads first and waits only when nothing is there: under a flood of
// output a chunk costs one system call instead of a poll and a read. The
// descriptor is non-blocking (the master's flag, shared by its duplicates),
// so the read never blocks. A cancel still comes before output: once one is
// counted that this reader has not reported, the read goes through poll,
// which reports the cancel first.
//
// A program that writes a line at a time (seq, a compiler's log, `yes`)
// gets each read the few lines written since the last one. While gathering
// is on (the session turns it on while its consumer holds output back), a
// read of less than 1 KiB that comes right after the last one waits at most
// a millisecond for more, and takes what is there up to the buffer's size.
// Off, a read takes what is there: a reader that is itself what holds the
// writer back (a recording being written) would only idle while the kernel
// refills the console's buffer. A read after a pause returns at once.
class PosixReader final : public ConsoleEnd<PtyReader> {
 public:
  using ConsoleEnd::ConsoleEnd;

  IoResult read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return {IoStatus::transferred, 0, 0};
    if (cancel_pending_) {
      cancel_pending_ = false;
      return {IoStatus::cancelled, 0, 0};
    }
    IoResult result = read_first(buffer);
    if (result.status != IoStatus::transferred) return result;
    const auto now = std::chrono::steady_clock::now();
    if (gathering_ && now - last_output_ < kStreamGap && result.bytes < kSmallChunk)
      result.bytes += top_up(buffer.subspan(result.bytes), result.bytes, now);
    last_output_ = std::chrono::steady_clock::now();
    return result;
  }

  void set_gathering(bool on) override { gathering_ = on; }

 private:
  // While gathering, a read that comes at most kStreamGap after the last
  // one waits at most kGatherLimit for more while it holds less than
  // kSmallChunk.
  static constexpr std::chrono::milliseconds kGatherLimit{1};
  static constexpr std::chrono::milliseconds kStreamGap{2};
  static constexpr std::size_t kSmallChunk = 1024;

  IoResult read_first(std::span<std::uint8_t> buffer) {
    for (;;) {
      const std::uint64_t cancels = wake_->cancels();
      if (cancels == reported_cancels_) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0 || errno != EAGAIN) return read_outcome(n, errno);
      }
      int error = 0;
      const Readiness readiness = wait_ready(fd_.get(), POLLIN, *wake_, -1, error);
      // Every cancel counted before the poll had its byte in the pipe by
      // then: drained now (cancelled), or by an earlier call that reported
      // it (ready without a wake-up).
      if (readiness == Readiness::ready || readiness == Readiness::cancelled)
        reported_cancels_ = cancels;
      if (readiness != Readiness::ready) return from_readiness(readiness, error);
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      // EAGAIN: another reader of the same console took it.
      if (n >= 0 || errno != EAGAIN) return read_outcome(n, errno);
    }
  }

  // What arrives into `rest` before the gathering's limit from `start`.
  // Anything but more output (the end, an error, a cancel) ends it and is
  // left for the next read: the end and an error come again, a cancel is
  // kept and reported first.
  std::size_t top_up(std::span<std::uint8_t> rest, std::size_t filled_before,
                     std::chrono::steady_clock::time_point start) {
    const auto deadline = start + kGatherLimit;
    std::size_t added = 0;
    while (added < rest.size()) {
      const ssize_t n = ::read(fd_.get(), rest.data() + added, rest.size() - added);
      if (n > 0) {
        added += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || errno != EAGAIN) break;
      // Past a small chunk, the read ends with what is there: the wait
      // would cost a flow-gated reader a delay per chunk.
      if (filled_before + added >= kSmallChunk) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const std::uint64_t cancels = wake_->cancels();
      if (cancels != reported_cancels_) break;
      const int wait_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      int error = 0;
      const Readiness readiness = wait_ready(fd_.get(), POLLIN, *wake_, wait_ms, error);
      if (readiness == Readiness::cancelled) {
        reported_cancels_ = cancels;
        cancel_pending_ = true;
        break;
      }
      if (readiness != Readiness::ready) break;
    }
    return added;
  }

  static IoResult read_outcome(ssize_t n, int error) {
    if (n > 0) return {IoStatus::transferred, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::end_of_output, 0, 0};
    if (error == EINTR) return {IoStatus::interrupted, 0, 0};
    // Linux reports the hang-up of the last slave handle as EIO.
    if (error == EIO) return {IoStatus::end_of_output, 0, 0};
    return {IoStatus::failed, 0, error};
  }

  // The cancels this reader has answered for, a cancel seen while topping
  // up and not yet reported, when the last output was read, and whether
  // reads gather; the reader's own thread alone uses them.
  std::uint64_t reported_cancels_ = 0;
  bool cancel_pending_ = false;
  std::chrono::steady_clock::time_point last_output_{};
  bool gathering_ = false;
};

class PosixWriter final : public ConsoleEnd<PtyWriter> {
 public:
  using ConsoleEnd::ConsoleEnd;

  IoResult write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds wait) override {
    if (bytes.empty()) return {IoStatus::transferred, 0, 0};
    int error = 0;
    const int timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        wait.count(), 0, std::numeric_limits<int>::max()));
    const Readiness readiness = wait_ready(fd_.get(), POLLOUT, *wake_, timeout_ms, error);
    if (readiness != Readiness::ready) return from_readiness(readiness, error);
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return {IoStatus::transferred, static_cast<std::size_t>(n), 0};
    if (errno == EAGAIN) return {IoStatus::would_block, 0, 0};
    if (errno == EINTR) return {IoStatus::interrupted, 0, 0};
    return {IoStatus::failed, 0, errno};
  }
};

ExitStatus killed_by(int signal) {
  const char* description = ::sigdescr_np(signal);
  return {1,
          description != nullptr ? std::string(description) : "Signal " + std::to_string(signal)};
}

ExitStatus exit_status_from(int status) {
  if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
  return {static_cast<std::uint32_t>(WIFEXITED(status) ? WEXITSTATUS(status) : 1), std::nullopt};
}

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  ~PosixChild() override {
    // A child that already ended is reaped here so it leaves no zombie; one
    // that still runs is left to the job that contains it.
    if (!status_) (void)try_wait();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<void> kill() override {
    // Once reaped the pid may belong to someone else: never signal it.
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return system_failure("kill", errno);
    return {};
  }

  Result<std::optional<ExitStatus>> try_wait() override {
    if (status_) return status_;
    return reap(WNOHANG);
  }

  Result<std::optional<ExitStatus>> ended() override {
    if (status_) return status_;
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return system_failure("waitid", errno);
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return killed_by(info.si_status);
    return ExitStatus{static_cast<std::uint32_t>(info.si_status), std::nullopt};
  }

  Result<ExitStatus> wait() override {
    if (!status_) {
      auto reaped = reap(0);
      if (!reaped) return fail(std::move(reaped).error());
    }
    if (!status_) return fail("waitpid: no status");
    return *status_;
  }

  bool reaped() const override { return status_.has_value(); }

 private:
  Result<std::optional<ExitStatus>> reap(int options) {
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return system_failure("waitpid", errno);
    if (result == 0) return std::nullopt;
    status_ = exit_status_from(status);
    return status_;
  }

  pid_t pid_;
  std::optional<ExitStatus> status_;
};

bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The child side of the spawn, between fork and execve: only
// async-signal-safe calls, on memory prepared before the fork. A failure is
// reported as errno through the error pipe, whose close-on-exec end tells
// the parent that execve succeeded by closing.
[[noreturn]] void run_child(int slave, int error_pipe, const char* program, char* const* argv,
                            char* const* envp, const char* working_directory) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) error = errno;
  for (int target = 0; error == 0 && target < 3; ++target) {
    if (::dup2(slave, target) < 0) error = errno;
  }
  // Nothing of the application but the console may reach the shell.
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != error_pipe) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (error == 0 && working_directory != nullptr && ::chdir(working_directory) != 0) error = errno;
  if (error == 0) {
    ::execve(program, argv, envp);
    error = errno;
  }
  (void)!::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

class PosixSlave final : public PtySlave {
 public:
  explicit PosixSlave(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::unique_ptr<Child>> spawn(const Command& command) override {
    if (command.program.empty() || holds_nul(command.program)) {
      return fail("spawn: invalid program path");
    }
    // Everything the child needs is built before the fork: after it, the
    // child may not allocate.
    std::vector<std::string> env_texts;
    env_texts.reserve(command.environment.size());
    for (const auto& [name, value] : command.environment) {
      if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
          holds_nul(value)) {
        return fail("spawn: invalid environment variable");
      }
      env_texts.push_back(name + "=" + value);
    }
    for (const std::string& argument : command.arguments) {
      if (holds_nul(argument)) return fail("spawn: invalid argument");
    }
    if (command.working_directory && holds_nul(*command.working_directory)) {
      return fail("spawn: invalid working directory");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& argument : command.arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const char* working_directory =
        command.working_directory ? command.working_directory->c_str() : nullptr;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return system_failure("pipe2", errno);
    UniqueFd error_read(ends[0]);
    UniqueFd error_write(ends[1]);

    // Signals stay blocked across the fork so that no handler of the
    // application runs in the child before it resets them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
      run_child(fd_.get(), error_write.get(), command.program.c_str(), argv.data(), envp.data(),
                working_directory);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return system_failure("fork", fork_error);
    error_write.reset();

    auto child = std::make_unique<PosixChild>(pid);
    int child_error = 0;
    ssize_t n;
    do {
      n = ::read(error_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
      (void)child->wait();
      return system_failure("spawn " + command.program, n > 0 ? child_error : errno);
    }
    return std::unique_ptr<Child>(std::move(child));
  }

 private:
  UniqueFd fd_;
};

class PosixMaster final : public PtyMaster {
 public:
  explicit PosixMaster(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::unique_ptr<PtyReader>> take_reader() override {
    auto [fd, wake] = TRY(duplicate());
    return std::unique_ptr<PtyReader>(
        std::make_unique<PosixReader>(std::move(fd), std::move(wake)));
  }

  Result<std::unique_ptr<PtyWriter>> take_writer() override {
    auto [fd, wake] = TRY(duplicate());
    return std::unique_ptr<PtyWriter>(
        std::make_unique<PosixWriter>(std::move(fd), std::move(wake)));
  }

  Result<void> resize(TerminalSize size) override {
    winsize window{size.rows, size.cols, 0, 0};
    if (::ioctl(fd_.get(), TIOCSWINSZ, &window) != 0) return system_failure("TIOCSWINSZ", errno);
    return {};
  }

  Result<TerminalSize> size() const override {
    winsize window{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &window) != 0) return system_failure("TIOCGWINSZ", errno);
    return TerminalSize{window.ws_row, window.ws_col};
  }

 private:
  Result<std::pair<UniqueFd, std::shared_ptr<WakePipe>>> duplicate() {
    UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return system_failure("dup", errno);
    auto wake = TRY(WakePipe::create());
    return std::pair{std::move(fd), std::move(wake)};
  }

  UniqueFd fd_;
};

}  // namespace

Result<PtyPair> open_pseudo_terminal(TerminalSize size) {
  int master = -1;
  int slave = -1;
  winsize window{size.rows, size.cols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &window) != 0) {
    return system_failure("openpty", errno);
  }
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  // Close-on-exec at once, so that no program another thread spawns holds
  // the console open; the master is non-blocking because every wait goes
  // through poll.
  TRY(set_flag(master, F_GETFD, F_SETFD, FD_CLOEXEC));
  TRY(set_flag(slave, F_GETFD, F_SETFD, FD_CLOEXEC));
  TRY(set_flag(master, F_GETFL, F_SETFL, O_NONBLOCK));
  return PtyPair{std::make_unique<PosixMaster>(std::move(master_fd)),
                 std::make_unique<PosixSlave>(std::move(slave_fd))};
}

}  // namespace tessaline::platform::pty
