// A helper program of a test (the program under test, a loopback peer) with
// its standard input and output on pipes: lines written to it, lines read
// from it with a time limit. Killed and reaped when it goes. It starts with
// SIGTERM, SIGINT and SIGHUP at their default actions, as ctest starts each
// test, whatever the test itself was started with (nohup and a shell's
// background job hand some over ignored, which the program would keep).
//
// Blocking; one thread uses one child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::test_support {

// A system call the kernel may refuse (an old kernel, a seccomp profile),
// and the errno it then fails with.
struct SystemCallRefusal {
  enum class Call { pidfd_open, waitid_on_pidfd };
  Call call;
  int error;
};

class ChildProcess {
 public:
  // `argv[0]` is the program's path; `environment` (NAME=value entries)
  // replaces the test's own environment when given.
  explicit ChildProcess(std::vector<std::string> argv,
                        std::optional<std::vector<std::string>> environment = std::nullopt);
  // The program started with `blocked` blocked, as a parent that blocks
  // them hands it its mask, `pending` (0: none) already waiting for it
  // when its first instruction runs, and `ignored` ignored, as `nohup`
  // hands SIGHUP over.
  ChildProcess(std::vector<std::string> argv, std::vector<int> blocked, int pending,
               std::vector<int> ignored = {});
  // The program started under a seccomp filter that refuses `refusal`'s
  // call with its errno (the filter goes on to everything it starts).
  ChildProcess(std::vector<std::string> argv, SystemCallRefusal refusal);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Shrinks the pipes to and from the program to `bytes` each (a page at
  // least), as a client with small buffers has them.
  void shrink_pipes(int bytes);
  // The bytes in the pipe from the program that the test has not read.
  int unread_output() const;
  // Writes `line` and a line feed (a gtest failure when that fails).
  void write_line(const std::string& line);
  // The next line, waiting at most `limit`; nothing at the time limit or at
  // the end of the output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void close_input();
  // Waits for the exit: the exit status, or -1 for a signal.
  int wait_exit();
  // Without waiting: whether the program has ended (and then reaps it).
  bool exited();
  // The raw wait status of an ended program, as waitpid gave it.
  int wait_status() const { return wait_status_; }

 private:
  void take_pipes(const int in[2], const int out[2]);
  void fork_and_exec(std::vector<std::string>& argv, const std::vector<int>& blocked, int pending,
                     const std::vector<int>& ignored, const SystemCallRefusal* refusal);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int wait_status_ = 0;
  std::string buffer_;
};

// Initialises `attributes` so that a program spawned with them starts with
// SIGTERM, SIGINT and SIGHUP at their default actions (see ChildProcess);
// false when that cannot be set. The caller destroys them.
bool default_exit_signals(posix_spawnattr_t& attributes);

// The bytes of a headless channel line's "base64" text, as a string (empty
// when the text is not standard Base64).
std::string decode_base64(const std::string& text);

}  // namespace tessaline::test_support
