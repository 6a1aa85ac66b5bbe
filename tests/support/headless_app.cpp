/*
 * Runs the hosted API peer and the headless program as real child processes. The peer is spawned
 * on construction, polled over HTTP by its process id and terminated on destruction, while a bash
 * script carries the request lines to the program and its answers back.
 */
#include "tests/support/headless_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace tessaline::test_support {

PeerProcess::PeerProcess() {
  const std::string program = binary_path("tests/peers/hosted_api");
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool PeerProcess::ready() const {
  if (pid_ <= 0) return false;
  // The peer waits up to two minutes for the port.
  for (int attempt = 0; attempt < 1'500; ++attempt) {
    const auto probe =
        run_program({"curl", "-s", "--max-time", "1", "http://127.0.0.1:8787/api/test/pid"});
    // The closing brace is part of the match, so a peer with pid 123 is not taken for pid 12.
    if (probe.exit_code == 0 &&
        probe.out.find("\"pid\":" + std::to_string(pid_) + "}") != std::string::npos)
      return true;
    int status = 0;
    // A child that has already exited will never answer, so polling stops at once instead of using
    // up its 1,500 attempts.
    if (waitpid(pid_, &status, WNOHANG) == pid_) return false;  // it could not bind
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<Json> run_headless_in_order(const std::vector<Json>& lines) {
  // The script sends a line only after reading the previous answer, and exits with 3 if the output
  // ends early. The pid is saved first because bash unsets APP_PID once the coprocess ends.
  // Closing the write end gives the program end of input, and wait passes on its exit code.
  const std::string script =
      "coproc APP { \"$0\" --headless; }\n"
      "for line in \"$@\"; do\n"
      "  printf '%s\\n' \"$line\" >&\"${APP[1]}\"\n"
      "  IFS= read -r answer <&\"${APP[0]}\" || exit 3\n"
      "  printf '%s\\n' \"$answer\"\n"
      "done\n"
      "pid=$APP_PID\n"
      "eval \"exec ${APP[1]}>&-\"\n"
      "wait \"$pid\"\n";
  std::vector<std::string> argv{"timeout", "60", "bash", "-c", script, binary_path("tessaline")};
  for (const Json& line : lines) argv.push_back(line.dump());
  const auto run = run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<Json> answers;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) answers.push_back(Json::parse(line));
  return answers;
}

}  // namespace tessaline::test_support
