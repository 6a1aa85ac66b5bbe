// The program started without some of its standard descriptors (`>&-`,
// `<&-`), through `tessaline --headless`: a closed output is the runner's
// closed output, a closed input its end of input, and each exit signal ends
// it as it does with all three open, since no pipe or file of the program
// ever takes a closed one's number.
#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/line_runner.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

extern char** environ;

namespace tessaline::platform {
namespace {
namespace standard_descriptors_test {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnwritable =
    "tessaline: the answers cannot be written to standard output; stopping.\n";

// How the test hands the program one of its standard descriptors.
enum class Given { pipe, closed };

// A pipe whose ends sit above the standard numbers, close-on-exec, whatever
// the test itself was started without: the program gets only what the
// spawn's actions put on 0, 1 and 2.
bool pipe_above_standard(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(ends[i]);
    ends[i] = moved;
  }
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return read_end && write_end;
}

// `tessaline --headless` with each of 0, 1 and 2 a pipe of the test's or
// closed, and HOME in a directory of its own. SIGKILLed and reaped when it
// goes, if it has not ended.
class Started {
 public:
  Started(Given in, Given out, Given err) {
    const Given given[3] = {in, out, err};
    UniqueFd child_ends[3];
    UniqueFd* test_ends[3] = {&to_input_, &from_output_, &from_errors_};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      if (given[fd] == Given::closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
        continue;
      }
      UniqueFd read_end;
      UniqueFd write_end;
      if (!pipe_above_standard(read_end, write_end)) {
        posix_spawn_file_actions_destroy(&actions);
        return;
      }
      child_ends[fd] = std::move(fd == 0 ? read_end : write_end);
      *test_ends[fd] = std::move(fd == 0 ? write_end : read_end);
      posix_spawn_file_actions_adddup2(&actions, child_ends[fd].get(), fd);
    }
    const std::string program = test_support::binary_path("tessaline");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
    environment.push_back("HOME=" + home_.path().string());
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string headless = "--headless";
    char* argv[] = {const_cast<char*>(program.c_str()), headless.data(), nullptr};
    // The signals reach the program as under ctest, whatever this test was
    // started with.
    posix_spawnattr_t attributes;
    if (!test_support::default_exit_signals(attributes) ||
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, env.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)ended_within(std::chrono::seconds(20));
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write(const std::string& text) {
    ASSERT_EQ(::write(to_input_.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void close_input() { to_input_.reset(); }

  // The next line of the program's output, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = output_.find('\n'); end != std::string::npos) {
        std::string line = output_.substr(0, end);
        output_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{from_output_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(from_output_.get(), chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      output_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The wait status once the program has ended, waiting at most `limit`.
  std::optional<int> ended_within(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
  }

  // What an ended program wrote to `fd` (1 or 2) and the test did not read.
  std::string rest_of(int fd) {
    std::string text = fd == STDOUT_FILENO ? std::move(output_) : std::string();
    const UniqueFd& from = fd == STDOUT_FILENO ? from_output_ : from_errors_;
    if (!from) return text;
    (void)::fcntl(from.get(), F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t got; (got = ::read(from.get(), chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(got));
    return text;
  }

 private:
  test_support::TempDir home_;
  UniqueFd to_input_;
  UniqueFd from_output_;
  UniqueFd from_errors_;
  std::string output_;  // read from the program and not yet taken as a line
  pid_t pid_ = -1;
};

std::string request_line(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"window":"main","cmd":"no_such_command","args":{}})"
         "\n";
}

// Whether each exit signal has a handler in the program (SigCgt), as it
// has once start-up catches them.
bool catches_exit_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
      if ((mask & (1ULL << (signal - 1))) == 0) return false;
    return true;
  }
  return false;
}

// Started with standard output closed, eight requests: the first answer
// cannot be written, and the runner says so once on standard error and
// ends with status 1.
TEST(StandardDescriptors, AClosedOutputEndsTheRunnerWithItsMessage) {
  Started program(Given::pipe, Given::closed, Given::pipe);
  ASSERT_TRUE(program.running());
  std::string lines;
  for (int id = 1; id <= 8; ++id) lines += request_line(id);
  program.write(lines);
  program.close_input();
  const auto status = program.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end with its output closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_EQ(program.rest_of(STDERR_FILENO), kUnwritable);
}

// Started with standard input closed: an end of input at once, and the
// ordered end of the runner with status 0, nothing written.
TEST(StandardDescriptors, AClosedInputIsAnEndOfInput) {
  Started program(Given::closed, Given::pipe, Given::pipe);
  ASSERT_TRUE(program.running());
  const auto status = program.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end with its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(program.rest_of(STDOUT_FILENO), "");
  EXPECT_EQ(program.rest_of(STDERR_FILENO), "");
}

// With standard output or standard error closed and the input left open,
// each exit signal ends the runner in order within the drain's time.
TEST(StandardDescriptors, EachExitSignalEndsTheRunnerWithAnOutputClosed) {
  const struct {
    const char* name;
    Given out;
    Given err;
  } layouts[] = {
      {"standard output closed", Given::closed, Given::pipe},
      {"standard error closed", Given::pipe, Given::closed},
  };
  for (const auto& layout : layouts) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      const std::string name = std::string(layout.name) + ", " + ::strsignal(signal);
      Started program(Given::pipe, layout.out, layout.err);
      ASSERT_TRUE(program.running()) << name;
      if (layout.out == Given::pipe) {
        // Serving: an answer came.
        program.write(request_line(1));
        const auto answer = program.read_line(std::chrono::seconds(20));
        ASSERT_TRUE(answer && answer->starts_with(R"({"id":1,)")) << name << ": no answer";
      } else {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!catches_exit_signals(program.pid())) {
          ASSERT_LT(Clock::now(), deadline) << name << ": the exit signals were never caught";
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      const auto signalled = Clock::now();
      ASSERT_EQ(::kill(program.pid(), signal), 0) << name;
      const auto status = program.ended_within(std::chrono::seconds(20));
      ASSERT_TRUE(status) << name << ": the program did not end";
      EXPECT_LT(Clock::now() - signalled, shell::LineRunner::kDrainTime) << name;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << name << ": wait status " << *status;
      if (layout.err == Given::pipe) {
        EXPECT_EQ(program.rest_of(STDERR_FILENO), "") << name;
      }
    }
  }
}

}  // namespace standard_descriptors_test
}  // namespace
}  // namespace tessaline::platform
