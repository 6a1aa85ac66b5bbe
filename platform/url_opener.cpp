/*
 * Starts an opener program as a child process and waits, within a time limit, to learn whether it
 * exited cleanly. Both opener classes hand their arguments to one spawn function, which returns a
 * launch object owning the child, or null when nothing started. The wait loop then polls that
 * object until the child ends, the caller loses interest or the time runs out. Whichever way the
 * launch object goes, its child has been reaped or is killed first, so an opener never outlives
 * the wait for it.
 */
#include "platform/url_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace tessaline::platform {
namespace {

// Owns one child. A positive `pid_` means it has not been reaped, so the number cannot have passed
// to another process and is still right to signal. Once it is reaped, `poll` keeps answering with
// the stored state and `stop` does nothing.
class SpawnedLaunch final : public OpenerLaunch {
 public:
  explicit SpawnedLaunch(pid_t pid) : pid_(pid) {}
  ~SpawnedLaunch() override { stop(); }

  State poll() override {
    if (pid_ <= 0) return exit_state_;
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // Zero from WNOHANG means that the child exists but has not ended.
    if (done == 0) return State::running;
    pid_ = -1;
    // The child's status could not be collected, for instance because it was already reaped
    // elsewhere, so its outcome cannot be told.
    if (done < 0) return exit_state_ = State::unknown;
    // Exit code 0 alone is success; exit code 3 or death by a signal is a failure.
    exit_state_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? State::succeeded : State::failed;
    return exit_state_;
  }

  void stop() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so that no zombie stays behind; a signal arriving
    // meanwhile only restarts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_state_ = State::failed;
  }

 private:
  pid_t pid_;  // -1 once reaped
  State exit_state_ = State::unknown;
};

// Starts `program` with `arguments` after its own name.
std::unique_ptr<OpenerLaunch> spawn_opener(const std::string& program,
                                           std::span<const std::string> arguments) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
  bool ok = true;
  // The child gets /dev/null for its three standard descriptors, so it neither reads our input nor
  // mixes its output with ours. After one failure `ok` skips the remaining steps and the spawn,
  // but the cleanup below still runs.
  for (int fd : {0, 1, 2}) {
    ok = ok && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  }
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return nullptr;
  }
  ok = ok && reset_spawn_signals(attributes) == 0;
  // argv needs writable char pointers, so the arguments are copied. `owned` must not change after
  // its pointers are taken, and must live until the spawn returns.
  std::vector<std::string> owned(arguments.begin(), arguments.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  SpawnEnvironment environment = inherited_environment();
  pid_t pid = -1;
  // posix_spawn takes `program` as a path and does not search PATH for it.
  if (ok && posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                        environment.envp()) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pid <= 0) return nullptr;
  return std::make_unique<SpawnedLaunch>(pid);
}

class SpawnUrlOpener final : public UrlOpener {
 public:
  explicit SpawnUrlOpener(std::string program) : program_(std::move(program)) {}

  std::unique_ptr<OpenerLaunch> start(std::string_view url) override {
    // The whole URL is one argument and no shell reads it, so characters such as & or spaces keep
    // no special meaning.
    const std::string arguments[] = {std::string(url)};
    return spawn_opener(program_, arguments);
  }

 private:
  const std::string program_;
};

class SpawnProgramOpener final : public ProgramOpener {
 public:
  explicit SpawnProgramOpener(std::string program) : program_(std::move(program)) {}

  std::unique_ptr<OpenerLaunch> start(std::span<const std::string> arguments) override {
    return spawn_opener(program_, arguments);
  }

 private:
  const std::string program_;
};

// Waits for a started launch as both openers do.
OpenResult wait_for_launch(std::unique_ptr<OpenerLaunch> launch,
                           const std::function<bool()>& still_wanted,
                           std::chrono::milliseconds limit);

}  // namespace

std::shared_ptr<UrlOpener> make_spawn_url_opener(std::string program) {
  return std::make_shared<SpawnUrlOpener>(std::move(program));
}

std::shared_ptr<ProgramOpener> make_spawn_program_opener(std::string program) {
  return std::make_shared<SpawnProgramOpener>(std::move(program));
}

OpenResult open_url_and_wait(UrlOpener& opener, std::string_view url,
                             const std::function<bool()>& still_wanted,
                             std::chrono::milliseconds limit) {
  return wait_for_launch(opener.start(url), still_wanted, limit);
}

OpenResult open_program_and_wait(ProgramOpener& opener, std::span<const std::string> arguments,
                                 const std::function<bool()>& still_wanted,
                                 std::chrono::milliseconds limit) {
  return wait_for_launch(opener.start(arguments), still_wanted, limit);
}

namespace {

// Asks `still_wanted` first, then the clock, then the child, so a withdrawn request is reported as
// abandoned even when its time is also up.
OpenResult wait_for_launch(std::unique_ptr<OpenerLaunch> launch,
                           const std::function<bool()>& still_wanted,
                           std::chrono::milliseconds limit) {
  if (!launch) return OpenResult::not_started;
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!still_wanted()) {
      launch->stop();
      return OpenResult::abandoned;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      launch->stop();
      return OpenResult::failed;
    }
    switch (launch->poll()) {
      case OpenerLaunch::State::succeeded:
        return OpenResult::opened;
      case OpenerLaunch::State::failed:
      case OpenerLaunch::State::unknown:
        return OpenResult::failed;
      case OpenerLaunch::State::running:
        // Sets the pace of the loop: a limit of 100 ms allows about five polls, and a cancellation
        // is noticed roughly 20 ms late at worst.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
  }
}

}  // namespace

}  // namespace tessaline::platform
