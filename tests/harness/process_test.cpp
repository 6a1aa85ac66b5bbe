#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace tessaline::test_support {
namespace {

// A program that leaves a process of its own holding its output (as a
// session bus leaves a daemon it started) is done when it ends: the run
// answers with what the program wrote, not when the daemon lets the pipes
// go ten minutes later.
TEST(RunProgram, EndsWithTheProgramWhileADaemonItLeftHoldsItsOutput) {
  const ProcessOutput run =
      run_program({"/bin/sh", "-c", "echo err >&2; sleep 600 & echo $!; exit 3"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "err\n");
  // The daemon's pid, the program's last line: it goes with the test.
  ASSERT_FALSE(run.out.empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(run.out));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(run.out, std::to_string(daemon) + "\n");
  ::kill(daemon, SIGKILL);
}

// Output larger than a pipe holds, written just before the end, arrives
// whole, and input is still written to a program that reads it.
TEST(RunProgram, TakesAllTheOutputAndGivesTheInput) {
  const std::string input(300'000, 'i');
  const ProcessOutput run =
      run_program({"/bin/sh", "-c", "wc -c; head -c 200000 /dev/zero"}, input);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.out.size(), 200'000u);
  EXPECT_EQ(run.out.substr(0, run.out.size() - 200'000), "300000\n");
}

}  // namespace
}  // namespace tessaline::test_support
