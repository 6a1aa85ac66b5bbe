// The system browser opener of this platform: the opener program started
// through posix_spawn with the URL as its one argument, judged by its exit
// status within 3 seconds. A stand-in program records its arguments.
#include "platform/url_opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/saved_environment.h"

namespace tessaline::platform {
namespace {
namespace url_opener_test {

using namespace std::chrono_literals;

struct GoogleSignInOpener : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    char pattern[] = "/tmp/tessaline-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string program(const std::string& body) {
    const auto path = dir / "opener";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  std::string recorded() {
    std::ifstream in(dir / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(GoogleSignInOpener, TheUrlIsOneArgumentNeverAShellString) {
  auto opener = make_spawn_url_opener(
      program("for a in \"$@\"; do printf '[%s]' \"$a\" >> " + (dir / "args").string() + "; done"));
  const std::string url = "https://accounts.google.com/o/oauth2/v2/auth?a=1&b=$(touch x);c";
  EXPECT_EQ(open_url_and_wait(*opener, url, [] { return true; }), OpenResult::opened);
  EXPECT_EQ(recorded(), "[" + url + "]");
}

// The opener starts with SIGPIPE at its default (and nothing blocked) also
// when this process ignores it, as the headless runner does. The script execs
// grep on its own status: a shell blocks every signal while it waits for a
// child, so reading the waiting shell's status races with that.
TEST_F(GoogleSignInOpener, TheProgramStartsWithDefaultSignals) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  auto opener = make_spawn_url_opener(
      program("exec grep -E '^Sig(Ign|Blk):' /proc/self/status > " + (dir / "args").string()));
  const OpenResult result = open_url_and_wait(*opener, "u", [] { return true; });
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_EQ(result, OpenResult::opened);
  const std::string status = recorded();
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    const unsigned long long mask =
        std::stoull(line.substr(line.find_last_of(" \t") + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
  EXPECT_NE(status.find("SigIgn:"), std::string::npos);
}

// The program binds its own libraries at start with LD_BIND_NOW; the
// browser opener and what it starts are outside programs and never get it.
TEST_F(GoogleSignInOpener, TheOpenerGetsTheEnvironmentWithoutLdBindNow) {
  test_support::SavedEnvironment saved;
  ::setenv("LD_BIND_NOW", "1", 1);
  ::setenv("TESSALINE_OPENER_MARK", "kept", 1);
  auto opener = make_spawn_url_opener(program("env > " + (dir / "args").string()));
  ASSERT_EQ(open_url_and_wait(*opener, "u", [] { return true; }), OpenResult::opened);
  const std::string environment = "\n" + recorded();
  EXPECT_EQ(environment.find("\nLD_BIND_NOW="), std::string::npos) << environment;
  EXPECT_NE(environment.find("\nTESSALINE_OPENER_MARK=kept\n"), std::string::npos) << environment;
}

TEST_F(GoogleSignInOpener, ExitStatusLimitAndAbandon) {
  EXPECT_EQ(open_url_and_wait(*make_spawn_url_opener(program("exit 1")), "u", [] { return true; }),
            OpenResult::failed);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(open_url_and_wait(
                *make_spawn_url_opener(program("exec sleep 30")), "u", [] { return true; }, 300ms),
            OpenResult::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "a slow opener is stopped";
  EXPECT_EQ(open_url_and_wait(*make_spawn_url_opener(program("exec sleep 30")), "u",
                              [] { return false; }),
            OpenResult::abandoned);
  EXPECT_EQ(open_url_and_wait(*make_spawn_url_opener((dir / "missing").string()), "u",
                              [] { return true; }),
            OpenResult::not_started);
}

}  // namespace url_opener_test
}  // namespace
}  // namespace tessaline::platform
