/*
 * Starts outside programs through posix_spawn and looks after them until they are reaped.
 * spawn_child makes the pipes, has prepare describe the child's descriptors, directory, group and
 * signals, builds the environment and arguments, and hands the resulting process id to a
 * ChildProcess. From then on pid_ decides everything: while it is positive the group can be killed
 * and the child waited for, and reaping sets it to -1. Inherited environments are filtered against
 * a mutex-guarded list that set_for_this_program_alone fills.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace tessaline::platform {
namespace {

Error os_error(int error) {
  return Error{std::strerror(error)};
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of a write end would keep
  // the reader from ever seeing end of file. The dup2 copies made for the child do not carry the
  // flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error(errno));
  return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Guards `programs_own`: the entries (NAME=value) this program set for its
// own processes alone; an entry whose value has changed since is someone
// else's and is handed on. Taken alone; written at start-up, read by every
// inherited spawn.
std::mutex programs_own_mutex;
std::vector<std::string> programs_own;

// `names` matches on the name alone, `own` on the whole entry: with A=1 in `own`, A=1 is dropped
// but A=2 is kept.
bool removed(std::string_view entry, const std::vector<std::string>& names,
             const std::vector<std::string>& own) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "LD_BIND_NOW" || std::ranges::find(own, entry) != own.end() ||
         std::ranges::find(names, name) != names.end();
}

SpawnEnvironment child_environment(const ChildCommand& command) {
  // An explicit environment, even an empty one, bypasses the filter, so `removed_variables` has no
  // effect on it.
  if (!command.environment) return inherited_environment(command.removed_variables);
  std::vector<std::string> entries;
  for (const auto& [name, value] : *command.environment) entries.push_back(name + "=" + value);
  return SpawnEnvironment(std::move(entries));
}

// posix_spawn's two attribute objects, destroyed with their owner.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

int prepare(SpawnSetup& setup, const ChildCommand& command, int input, int output, int error) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return rc;
  // Set straight after the init succeeds, so that an early return destroys just the objects that
  // were initialised.
  setup.have_actions = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return rc;
  setup.have_attributes = true;
  int rc = input >= 0
               ? posix_spawn_file_actions_adddup2(&setup.actions, input, 0)
               : posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, output, 1);
  if (rc == 0) {
    rc = error >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, error, 2)
                    : posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && command.working_directory) {
    // File actions run in the child before the exec, so a relative program path is looked up from
    // this new directory.
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
  }
  if (rc != 0) return rc;
  // The child leads its own group (process group 0: the child's own id).
  rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The group set above takes effect only with this flag, which goes along here because setflags
  // replaces all flags at once.
  if (rc == 0) rc = reset_spawn_signals(setup.attributes, POSIX_SPAWN_SETPGROUP);
  return rc;
}

}  // namespace

SpawnEnvironment::SpawnEnvironment(std::vector<std::string> entries)
    : entries_(std::move(entries)) {}

char* const* SpawnEnvironment::envp() {
  // Rebuilt on each call, so an array returned earlier must not be used after another call.
  pointers_.clear();
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

bool set_for_this_program_alone(const char* name, const char* value, bool replace) {
  // Must be read before setenv, which would make the name present in every case.
  const bool was_there = std::getenv(name) != nullptr;
  const bool set = (replace || !was_there) && ::setenv(name, value, 1) == 0;
  const std::string entry = std::string(name) + "=" + value;
  std::lock_guard lock(programs_own_mutex);
  std::erase(programs_own, entry);
  if (set) programs_own.push_back(entry);
  return set;
}

SpawnEnvironment inherited_environment(const std::vector<std::string>& removed_names) {
  std::vector<std::string> own;
  {
    std::lock_guard lock(programs_own_mutex);
    // Copied so that the lock is not held during the walk over the environment.
    own = programs_own;
  }
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!removed(*entry, removed_names, own)) entries.emplace_back(*entry);
  }
  return SpawnEnvironment(std::move(entries));
}

int reset_spawn_signals(posix_spawnattr_t& attributes, short flags) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags));
  }
  return rc;
}

Result<WakeSignal> WakeSignal::create() {
  auto [read_end, write_end] = TRY(make_pipe());
  return WakeSignal(std::move(read_end), std::move(write_end));
}

void WakeSignal::raise() {
  // One byte that nobody drains keeps the end readable for every waiter; a
  // full pipe already holds one.
  const char byte = 1;
  while (::write(write_end_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(other.ended_),
      exit_code_(other.exit_code_),
      standard_input_(std::move(other.standard_input_)),
      standard_output_(std::move(other.standard_output_)),
      standard_error_(std::move(other.standard_error_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  // Killing comes first: reap() waits without limit for a child that is still running, and it
  // clears the id that names the group.
  kill_group();
  reap();
}

ChildProcess::State ChildProcess::poll() {
  if (pid_ <= 0 || ended_) return State::exited;
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the ended child unreaped, so its id stays reserved for kill_group() and
    // reap().
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return State::unknown;
  // With WNOHANG a call that finds nothing ended also succeeds; the zero si_pid tells that case
  // apart.
  if (info.si_pid == 0) return State::running;
  ended_ = true;
  // si_status is an exit code only for CLD_EXITED; otherwise it holds a signal number, which must
  // not pass for a code.
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  return State::exited;
}

// The check on pid_ matters: after reaping it is -1, and negating that would send SIGKILL to
// process 1.
void ChildProcess::kill_group() {
  // While the child is unreaped its id names its group and nothing else.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ChildProcess::reap() {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // A code already recorded by poll() stands. If waitpid fails before any poll() saw the end, the
  // code stays -1.
  if (done == pid_ && !ended_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_ = true;
  pid_ = -1;
}

Result<ChildProcess> spawn_child(const ChildCommand& command) {
  std::optional<std::pair<UniqueFd, UniqueFd>> input;
  if (command.standard_input_pipe) input = TRY(make_pipe());
  auto output = TRY(make_pipe());
  std::optional<std::pair<UniqueFd, UniqueFd>> error;
  if (command.standard_error_pipe) error = TRY(make_pipe());
  SpawnSetup setup;
  if (int rc = prepare(setup, command, input ? input->first.get() : -1, output.second.get(),
                       error ? error->second.get() : -1);
      rc != 0) {
    return fail(os_error(rc));
  }
  SpawnEnvironment environment = child_environment(command);
  // Complete this list before taking pointers into it, since growing it could move the strings
  // that argv points to.
  std::vector<std::string> words{command.program};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error code instead of setting errno, hence os_error(rc).
  if (int rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environment.envp());
      rc != 0) {
    return fail(os_error(rc));
  }
  ChildProcess child(pid);
  // The parent keeps the write end of the input and the read ends of the outputs. The child's ends
  // stay in the local pairs, because a write end kept here would hold off end of file.
  if (input) child.standard_input_ = std::move(input->second);
  child.standard_output_ = std::move(output.first);
  if (error) child.standard_error_ = std::move(error->first);
  return child;
}

}  // namespace tessaline::platform
