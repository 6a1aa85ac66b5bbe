// A short-lived outside program run for its exit code and, optionally, its
// standard output: the probes of locally installed clients.
//
// The program is started through posix_spawn with an argument vector (never
// a shell string), standard input and standard error on the null device, and
// as the leader of a process group of its own. That group is what makes the
// run bounded: a program may leave a descendant behind that still holds the
// output pipe, and a reader waiting for end of file would then wait for as
// long as that descendant lives. Killing the group once the leader has
// exited (or at the caller's deadline) closes every copy of the pipe's write
// end that stayed in the group.
//
// The leader is detected as exited without being reaped (waitid with
// WNOWAIT), so its process id, which is also the group's id, cannot be
// handed to another process before the group has been killed.
//
// Thread-safety: one owner at a time. Releasing a running child kills its
// group and reaps it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tessaline::platform::child_process {

struct Spawned;

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  enum class Poll { running, exited, failed };
  // Asks without blocking whether the leader has exited; it is not reaped,
  // so exit_code() reads the code kept by the last `exited` answer.
  Poll poll_exit();
  int exit_code() const { return exit_code_; }

  // SIGKILL to the whole group (failures ignored), then the leader is
  // reaped; afterwards the child is gone. Safe to repeat.
  void kill_group_and_reap();

  pid_t pid() const { return pid_; }

 private:
  friend std::optional<Spawned> spawn(const std::filesystem::path&, const std::vector<std::string>&,
                                      bool);
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;  // the leader and the group's id; -1 once reaped
  int exit_code_ = -1;
};

struct Spawned {
  Child child;
  UniqueFd output;  // the read end of standard output; empty without a pipe
};

// Starts `program` with `arguments` (the program's own name is put before
// them). With `capture_output` standard output is a pipe whose read end is
// returned; otherwise it is the null device. Nothing when the program could
// not be started.
std::optional<Spawned> spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, bool capture_output);

}  // namespace tessaline::platform::child_process
