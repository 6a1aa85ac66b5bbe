#include "platform/pty/process_job.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/pty_console.h"

namespace tessaline::platform::pty {
namespace {
namespace process_job_test {

using namespace std::chrono_literals;
using tessaline::test_support::Console;

// The state letter and process group of a process, from /proc; state 0
// when the process is gone.
struct ProcessView {
  char state = 0;
  long group = 0;
};

ProcessView view_process(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  ProcessView view;
  long parent = 0;
  std::istringstream fields(text.substr(close + 1));
  fields >> view.state >> parent >> view.group;
  return view;
}

// Gone, or a zombie its new parent has not collected yet: either way dead.
bool dead_within(long pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = view_process(pid).state;
    if (state == 0 || state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

long number_after(const std::string& output, const std::string& label) {
  const std::size_t at = output.find(label + "=");
  if (at == std::string::npos) return 0;
  long number = 0;
  for (std::size_t i = at + label.size() + 1; i < output.size() && std::isdigit(output[i]); ++i) {
    number = number * 10 + (output[i] - '0');
  }
  return number;
}

// A shell that ignores SIGTERM, with one child in its own process group and
// one it moved into a group of its own (job control), both also ignoring it.
const char kStubbornTree[] =
    "trap '' TERM; sleep 300 & echo in_group=$!; set -m; sleep 300 & echo own_group=$!; "
    "echo ready; wait";

TEST(ProcessJob, TerminateKillsTheShellAndEveryDescendantInItsSession) {
  auto console =
      Console::start(Command{"/bin/sh", {"-c", kStubbornTree}, {{"PATH", "/usr/bin:/bin"}}, {}});
  ASSERT_TRUE(console);
  auto job = create_process_job();
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->assign(console->child()));
  ASSERT_TRUE(console->wait_for_text("ready")) << console->output();
  const long in_group = number_after(console->output(), "in_group");
  const long own_group = number_after(console->output(), "own_group");
  ASSERT_GT(in_group, 0);
  ASSERT_GT(own_group, 0);
  const long shell = console->child().pid();
  EXPECT_EQ(view_process(in_group).group, shell);
  EXPECT_NE(view_process(own_group).group, shell) << "job control did not move the child";

  // SIGTERM alone changes nothing.
  ASSERT_EQ(::kill(static_cast<pid_t>(shell), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(console->child().try_wait()->has_value());

  ASSERT_TRUE((*job)->terminate(1));
  EXPECT_EQ(*console->child().wait(), (ExitStatus{1, "Killed"}));
  EXPECT_TRUE(dead_within(in_group, 5s));
  EXPECT_TRUE(dead_within(own_group, 5s));
  EXPECT_TRUE(console->wait_for_end());
  // A second terminate, after everything is gone, is harmless.
  EXPECT_TRUE((*job)->terminate(1));
}

TEST(ProcessJob, ReleasingTheJobKillsItsProcesses) {
  auto console = Console::start(Command{
      "/bin/sh", {"-c", "sleep 300 & echo child=$!; wait"}, {{"PATH", "/usr/bin:/bin"}}, {}});
  ASSERT_TRUE(console);
  ASSERT_TRUE(console->wait_for_text("child="));
  ASSERT_TRUE(console->wait_for([](const std::string& out) { return out.find('\n') != out.npos; }));
  const long descendant = number_after(console->output(), "child");
  {
    auto job = create_process_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE((*job)->assign(console->child()));
  }
  EXPECT_EQ(*console->child().wait(), (ExitStatus{1, "Killed"}));
  EXPECT_TRUE(dead_within(descendant, 5s));
}

TEST(ProcessJob, AJobWithoutProcessesTerminatesQuietly) {
  auto job = create_process_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE((*job)->terminate(1));
}

}  // namespace process_job_test
}  // namespace
}  // namespace tessaline::platform::pty
