// The secure-network client launch: the opener program started through
// posix_spawn with its whole argument vector (a stand-in program records
// the arguments it got), judged by its exit status within 3 seconds, and
// the account check that comes before anything is started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "src/secure_network/commands.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::secure_network {
namespace {
namespace launch_tasks_test {

namespace fs = std::filesystem;

class LaunchTasks : public ::testing::Test {
 protected:
  // printf repeats its format for each argument, so the record is every argument followed by a
  // bar. It is written before the body runs, which leaves a record even when the body kills the
  // shell.
  std::shared_ptr<platform::ProgramOpener> opener(const std::string& body) {
    const fs::path path = dir.path() / "open";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << (dir.path() / "args").string()
                        << "\"\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0700);
    return platform::make_spawn_program_opener(path.string());
  }
  std::string recorded() {
    std::ifstream in(dir.path() / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The default expected value equals the counter's 7, so a plain call passes the account check.
  // The app path is handed over as text and need not exist.
  std::string launch(platform::ProgramOpener& with, std::uint64_t expected = 7) {
    const auto opened =
        secure_network_open_worker(with, counter, expected, "/Applications/Tailscale.app");
    return opened ? "opened" : opened.error().message;
  }

  test_support::TempDir dir;
  std::atomic<std::uint64_t> counter{7};
};

TEST_F(LaunchTasks, SecureNetworkClientLaunch) {
  // A non-zero exit, a signal and a missed deadline share one sentence. With exec the sleep
  // replaces the shell, so the process that overruns is the one that was started; this case waits
  // out the deadline.
  const struct {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"exit 0", "exit 0", "opened"},
      {"exit 1", "exit 1", "Tailscale could not be opened."},
      {"killed by a signal", "kill -9 $$", "Tailscale could not be opened."},
      {"still running at the deadline", "exec sleep 30", "Tailscale could not be opened."},
  };
  for (const auto& c : cases) {
    auto program = opener(c.body);
    EXPECT_EQ(launch(*program), c.answer) << c.name;
    EXPECT_EQ(recorded(), "-a|/Applications/Tailscale.app|") << c.name;
  }
}

TEST_F(LaunchTasks, NothingStartsForAnotherAccountOrAMissingOpener) {
  auto program = opener("exit 0");
  // The counter holds 7 and the caller expects 6, so the launch is refused. The missing record
  // shows that the opener never ran.
  EXPECT_EQ(launch(*program, 6), "Account changed.");
  EXPECT_FALSE(fs::exists(dir.path() / "args"));
  auto missing = platform::make_spawn_program_opener((dir.path() / "missing").string());
  // A program that cannot be started gives the same sentence as one that ran and failed.
  EXPECT_EQ(launch(*missing), "Tailscale could not be opened.");
}

}  // namespace launch_tasks_test
}  // namespace
}  // namespace tessaline::secure_network
