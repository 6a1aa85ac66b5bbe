#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace tessaline::platform::child_process {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

bool prepare(SpawnSetup& setup, int output_write_end, int output_read_end) {
  setup.actions_ready = posix_spawn_file_actions_init(&setup.actions) == 0;
  if (!setup.actions_ready) return false;
  setup.attributes_ready = posix_spawnattr_init(&setup.attributes) == 0;
  if (!setup.attributes_ready) return false;
  bool ok = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  if (output_write_end >= 0) {
    ok = ok && posix_spawn_file_actions_adddup2(&setup.actions, output_write_end, 1) == 0 &&
         posix_spawn_file_actions_addclose(&setup.actions, output_read_end) == 0 &&
         posix_spawn_file_actions_addclose(&setup.actions, output_write_end) == 0;
  } else {
    ok = ok && posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0) == 0;
  }
  // Every signal at its default and none blocked, whatever this process
  // ignores (SIGPIPE in the headless runner); group 0 makes the child lead
  // a group of its own.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  return ok && posix_spawnattr_setsigdefault(&setup.attributes, &all) == 0 &&
         posix_spawnattr_setsigmask(&setup.attributes, &none) == 0 &&
         posix_spawnattr_setpgroup(&setup.attributes, 0) == 0 &&
         posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETPGROUP) == 0;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_group_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Child::~Child() {
  kill_group_and_reap();
}

Child::Poll Child::poll_exit() {
  if (pid_ < 0) return Poll::failed;
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Poll::failed;
  if (info.si_pid == 0) return Poll::running;
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  return Poll::exited;
}

void Child::kill_group_and_reap() {
  if (pid_ < 0) return;
  // The leader is not reaped yet, so its id still names this group.
  (void)::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<Spawned> spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, bool capture_output) {
  UniqueFd read_end;
  UniqueFd write_end;
  if (capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  SpawnSetup setup;
  if (!prepare(setup, write_end.get(), read_end.get())) return std::nullopt;
  std::string name = program.string();
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{name.data()};
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, name.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) !=
          0 ||
      pid <= 0) {
    return std::nullopt;
  }
  write_end.reset();
  return Spawned{Child(pid), std::move(read_end)};
}

}  // namespace tessaline::platform::child_process
