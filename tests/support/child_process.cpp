/*
 * Starts a program with two pipes as its standard input and output and keeps the parent's ends for
 * line-wise talk. Plain starts go through posix_spawn; starts that need a signal mask, a pending
 * signal or a seccomp filter go through fork_and_exec, because that state has to be set in the
 * child just before the exec. Both ways finish in take_pipes. From then on pid_ is positive
 * exactly while a started child has not been reaped, and wait_exit, exited and the destructor rely
 * on that to reap it once.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base64.h"

extern char** environ;

namespace tessaline::test_support {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A classic BPF seccomp program: the refused call (waitid only with the
// P_PIDFD id type) fails with the refusal's errno, every other call runs.
std::vector<sock_filter> refusal_filter(const SystemCallRefusal& refusal) {
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  // The errno travels in the low data bits of the return value; the mask keeps it from spilling
  // into the action bits.
  const sock_filter refuse =
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA));
  // Call numbers differ between architectures, so the architecture is checked first: a match skips
  // one instruction, the early allow, and anything else runs unfiltered.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Jump offsets count the instructions to skip. For pidfd_open a match falls through to the
  // refusal and a mismatch skips 1, landing on the final allow. For waitid a mismatch skips 3
  // (load, compare, refuse) to reach the same allow. Adding an instruction means recounting these
  // offsets.
  if (refusal.call == SystemCallRefusal::Call::pidfd_open) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1));
  } else {
    // The id type is the first argument; its low half is enough.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD, 0, 1));
  }
  filter.push_back(refuse);
  filter.push_back(allow);
  return filter;
}

// The child's standard input and output pipes; false, with neither left
// open, when one cannot be made.
bool open_pipes(int in[2], int out[2]) {
  if (::pipe(in) != 0) return false;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  return true;
}

// Whether a pipe end, once both are duplicated onto 0 and 1, is the child's
// input or output itself. Where the test runs with 0 (or 0 and 1) closed,
// the pipes take those numbers: dup2(0, 0) leaves the end where it is, and
// an end numbered 1 was replaced by the output's, so neither may be closed.
// Every other end is left over.
bool is_standard_target(int end) {
  return end <= STDOUT_FILENO;
}

}  // namespace

bool default_exit_signals(posix_spawnattr_t& attributes) {
  if (posix_spawnattr_init(&attributes) != 0) return false;
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exit_signals, signal);
  // The signal set has no effect without the POSIX_SPAWN_SETSIGDEF flag, so both calls must
  // succeed.
  return posix_spawnattr_setsigdefault(&attributes, &exit_signals) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0;
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::optional<std::vector<std::string>> environment) {
  int in[2];
  int out[2];
  // On failure pid_ and both descriptors keep their initial -1, so running() is false and the
  // destructor has nothing to release.
  if (!open_pipes(in, out)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // File actions run in the order they were added, so the ends are closed only after both
  // duplications. A copy of in[1] left open in the child would keep it from ever seeing the end of
  // its own input.
  for (const int end : {in[0], in[1], out[0], out[1]})
    if (!is_standard_target(end)) posix_spawn_file_actions_addclose(&actions, end);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // These arrays point into the strings of argv and environment, which must stay unchanged until
  // the spawn returns; the null entry ends the list.
  args.push_back(nullptr);
  std::vector<char*> env;
  if (environment) {
    for (auto& entry : *environment) env.push_back(entry.data());
    env.push_back(nullptr);
  }
  posix_spawnattr_t attributes;
  // posix_spawn returns an error number instead of setting errno, and may leave the pid
  // unspecified on failure, hence the reset to -1.
  if (!default_exit_signals(attributes) ||
      posix_spawn(&pid_, args[0], &actions, &attributes, args.data(),
                  environment ? env.data() : environ) != 0)
    pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  take_pipes(in, out);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<int> blocked, int pending,
                           std::vector<int> ignored) {
  fork_and_exec(argv, blocked, pending, ignored, nullptr);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, SystemCallRefusal refusal) {
  fork_and_exec(argv, {}, 0, {}, &refusal);
}

void ChildProcess::fork_and_exec(std::vector<std::string>& argv, const std::vector<int>& blocked,
                                 int pending, const std::vector<int>& ignored,
                                 const SystemCallRefusal* refusal) {
  int in[2];
  int out[2];
  if (!open_pipes(in, out)) return;
  // Everything that allocates memory is built before the fork, because another thread could hold
  // the allocator's lock at that moment and the child's copy would never be released.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  for (const int signal : blocked) sigaddset(&mask, signal);
  std::vector<sock_filter> filter;
  if (refusal) filter = refusal_filter(*refusal);
  // Holds only a pointer into filter, so the vector must not change before the child installs it.
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    // A pending signal survives the exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
    for (const int end : {in[0], in[1], out[0], out[1]})
      if (!is_standard_target(end)) ::close(end);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    // The exec resets caught signals to default but keeps ignored ones ignored, so the defaults
    // are set explicitly.
    for (const int signal : blocked) ::sigaction(signal, &plain, nullptr);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &plain, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Runs after the defaults so that it wins: SIGHUP in `ignored` ends up ignored although the
    // loop above has just reset it.
    for (const int signal : ignored) ::sigaction(signal, &ignore, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Without the no-new-privileges flag an unprivileged process may not install a filter. Exit
    // status 126 marks a failure here, 127 one of the duplications or the exec.
    if (refusal && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0))
      ::_exit(126);
    // Must follow the mask: a `pending` signal that is also in `blocked` waits for the new
    // program, whereas an unblocked SIGTERM would end the child before the exec.
    if (pending != 0) ::kill(::getpid(), pending);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  take_pipes(in, out);
}

// The parent drops the child's ends even when the start failed. If it kept out[1], read_line would
// never see the end of the output after the child exits.
void ChildProcess::take_pipes(const int in[2], const int out[2]) {
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

void ChildProcess::shrink_pipes(int bytes) {
  ASSERT_GE(::fcntl(to_child_, F_SETPIPE_SZ, bytes), 0) << std::strerror(errno);
  ASSERT_GE(::fcntl(from_child_, F_SETPIPE_SZ, bytes), 0) << std::strerror(errno);
}

// Counts only what is still in the pipe; text that read_line has already moved into buffer_ is not
// included.
int ChildProcess::unread_output() const {
  int unread = 0;
  return ::ioctl(from_child_, FIONREAD, &unread) == 0 ? unread : 0;
}

// The input is closed first, then SIGTERM is sent and the exit awaited without a time limit. A
// child already reaped has pid_ at -1, so no signal can hit a process that has since been given
// the same number.
ChildProcess::~ChildProcess() {
  close_input();
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  // A write to a pipe may take only part of the text, so the loop resumes at the first unwritten
  // byte. It blocks while the pipe is full and the child does not read.
  while (written < text.size()) {
    const ssize_t put = ::write(to_child_, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    ASSERT_GT(put, 0) << "the child's input is closed";
    written += static_cast<std::size_t>(put);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a limit of zero. One read may bring more than a line: from "a\nb" the call returns
    // "a" and keeps "b" for the next one.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is computed
    // again, so interruptions do not extend the limit.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // At the end of the output, text without a final line feed stays in buffer_ and is not
    // returned.
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ChildProcess::close_input() {
  if (to_child_ >= 0) ::close(to_child_);
  // The -1 makes a second call do nothing, which the destructor needs after a test has closed the
  // input itself.
  to_child_ = -1;
}

// Does not close the input, so a child that reads to the end of it needs close_input first. The
// status is stored, so a repeated call, or one after exited() returned true, gives the same answer
// without waiting.
int ChildProcess::wait_exit() {
  if (pid_ > 0) {
    while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

bool ChildProcess::exited() {
  if (pid_ <= 0) return true;
  // With WNOHANG waitpid returns 0 while the child still runs, and its pid once it has been
  // reaped.
  if (waitpid(pid_, &wait_status_, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

// Valid text that encodes no bytes also gives an empty string, so the result alone does not tell
// it from invalid text.
std::string decode_base64(const std::string& text) {
  const auto bytes = base64_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace tessaline::test_support
