// Child processes of outside programs started with an argument vector
// (never a shell string) through posix_spawn: the program, its arguments,
// either the inherited environment less some variables (and always less
// LD_BIND_NOW, see inherited_environment) or exactly the given one, a working directory, standard
// input on the null device or a pipe, and standard output and error each on a pipe of their own
// (standard error may go to the null device instead). The child starts with every signal at its
// default and none blocked, whatever this process ignores, and leads a process group of its own, so
// that whatever it starts can be killed with it.
//
// A `ChildProcess` owns its child: releasing it kills the child's group and
// reaps the child. A `WakeSignal` ends the waits of readers on the pipes
// from another thread.
//
// Thread-safety: a child belongs to one thread; its pipe ends may be taken
// to reader threads. A wake signal may be raised from any thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tessaline::platform {

// The description of one child process.
struct ChildCommand {
  std::string program;                 // a path, never searched on PATH
  std::vector<std::string> arguments;  // after the program's own name
  // Set: exactly these variables, in this order (the inherited environment
  // is cleared). Unset: this process's environment less `removed_variables`.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  std::vector<std::string> removed_variables;
  std::optional<std::string> working_directory;  // unset: this process's
  bool standard_input_pipe = false;              // false: the null device
  bool standard_error_pipe = true;               // false: the null device
};

// A readable end that stays readable once raised: every reader that waits
// on it alongside its pipe wakes, now or later.
class WakeSignal {
 public:
  static Result<WakeSignal> create();
  int fd() const { return read_end_.get(); }
  void raise();

 private:
  WakeSignal(UniqueFd read_end, UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}
  UniqueFd read_end_;
  UniqueFd write_end_;
};

class ChildProcess {
 public:
  enum class State { running, exited, unknown };

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends, taken once (empty afterwards).
  UniqueFd take_standard_input() { return std::move(standard_input_); }
  UniqueFd take_standard_output() { return std::move(standard_output_); }
  UniqueFd take_standard_error() { return std::move(standard_error_); }

  // Whether the child has ended, without waiting: `exited` once it has (its
  // code in exit_code()), `unknown` when the question itself fails. An
  // ended child stays unreaped until reap(), so that its group id cannot be
  // taken by another process while the rest of its group is killed.
  State poll();
  // The exit code of an exited child; -1 when a signal ended it.
  int exit_code() const { return exit_code_; }
  // SIGKILL to every process still in the child's group, the child too.
  void kill_group();
  // Waits for the child to end and collects it; errors are ignored.
  void reap();

 private:
  friend Result<ChildProcess> spawn_child(const ChildCommand& command);
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_;           // also the group id; -1 once reaped
  bool ended_ = false;  // the child has ended but is not reaped yet
  int exit_code_ = -1;
  UniqueFd standard_input_;
  UniqueFd standard_output_;
  UniqueFd standard_error_;
};

// An environment as execve and posix_spawn take it: "NAME=value" texts and
// the pointers to them.
class SpawnEnvironment {
 public:
  explicit SpawnEnvironment(std::vector<std::string> entries);
  SpawnEnvironment(SpawnEnvironment&&) = default;
  SpawnEnvironment& operator=(SpawnEnvironment&&) = default;
  const std::vector<std::string>& entries() const { return entries_; }
  // Valid while this object lives and is not moved.
  char* const* envp();

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Sets NAME=value in this process for the program's own processes alone
// (its window's renderer, its accessibility bridge): outside programs it
// starts are not handed it. Without `replace` a value already there stays
// and is the person's, which outside programs keep. Returns whether the
// program's value is the one in force. Call it before the program starts
// any thread of its own: the environment itself is not guarded.
bool set_for_this_program_alone(const char* name, const char* value, bool replace);

// This process's environment for an outside program (a browser opener, a
// client): less `removed`, less what `set_for_this_program_alone` set, and
// less LD_BIND_NOW, which the program sets for its own processes alone (it
// binds their libraries at start so that no secret stays behind on a stack,
// src/main.cpp) and which would only slow the start of everything an
// outside program runs.
SpawnEnvironment inherited_environment(const std::vector<std::string>& removed = {});

// Starts the child; fails with the operating system's error text when the
// pipes or the process cannot be made (a missing program among them).
Result<ChildProcess> spawn_child(const ChildCommand& command);

// A spawned program starts with every signal at its default and none
// blocked, whatever this process ignores (SIGPIPE, in the headless runner).
// Sets that on `attributes` together with the extra spawn `flags`; 0 or the
// errno value of the step that failed.
[[nodiscard]] int reset_spawn_signals(posix_spawnattr_t& attributes, short flags = 0);

}  // namespace tessaline::platform
