// The whole program against the standalone hosted API peer: a password
// sign-in through "desktop_api_request", the identity it gives, and a
// restart that gets the account back from the real keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"

extern char** environ;

namespace tessaline {
namespace {

// The build's blank API base URL selects this development origin.
constexpr const char* kApiOrigin = "http://localhost:8787";

// The standalone peer as its own process, stopped (and reaped) on every exit.
class PeerProcess {
 public:
  PeerProcess() {
    const std::string program = testing::binary_path("tests/peers/hosted_api");
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits a bounded time for the peer to answer on its port.
  bool ready() const {
    if (pid_ <= 0) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto probe = testing::run_program({"curl", "-s", "-o", "/dev/null", "--max-time", "1",
                                               "http://127.0.0.1:8787/api/auth/me"});
      if (probe.exit_code == 0) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;  // it could not bind
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

Json request_line(int id, const std::string& method, const std::string& path,
                  const Json& body = nullptr) {
  Json request{
      {"url", std::string(kApiOrigin) + path}, {"method", method}, {"headers", Json::object()}};
  if (!body.is_null()) {
    request["headers"]["content-type"] = "application/json";
    request["body"] = {{"kind", "text"}, {"value", body.dump()}};
  }
  return {{"id", id},
          {"window", "main"},
          {"cmd", "desktop_api_request"},
          {"args", {{"request", request}}}};
}

// Runs `tessaline --headless` with the lines sent one at a time, each after
// the answer to the one before, so the calls happen in order.
std::vector<Json> run_in_order(const std::vector<Json>& lines) {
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
  std::vector<std::string> argv{"timeout", "60",   "bash",
                                "-c",      script, testing::binary_path("tessaline")};
  for (const Json& line : lines) argv.push_back(line.dump());
  const auto run = testing::run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<Json> answers;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) answers.push_back(Json::parse(line));
  return answers;
}

void expect_account(const Json& answer) {
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const Json& response = answer["value"];
  EXPECT_EQ(response["status"], 200) << response.dump();
  const Json user = Json::parse(response["body"].get<std::string>())["user"];
  EXPECT_EQ(user["id"], "user-1");
  EXPECT_EQ(user["email"], "operator@example.test");
}

TEST(DesktopApiHeadless, PasswordSignInIsRestoredFromTheKeyringAfterARestart) {
  if (!testing::inside_keyring_session()) {
    testing::rerun_inside_keyring_session(
        "DesktopApiHeadless.PasswordSignInIsRestoredFromTheKeyringAfterARestart");
    return;
  }
  PeerProcess peer;
  ASSERT_TRUE(peer.ready()) << "the hosted API peer did not start on port 8787";

  const auto first = run_in_order({
      request_line(1, "GET", "/api/auth/me"),
      request_line(
          2, "POST", "/api/auth/login",
          {{"email", "operator@example.test"}, {"password", "correct horse battery staple"}}),
      request_line(3, "GET", "/api/auth/me"),
  });
  ASSERT_EQ(first.size(), 3u);
  // Nothing saved yet: the identity check goes out without a session.
  ASSERT_TRUE(first[0]["ok"].get<bool>()) << first[0].dump();
  EXPECT_EQ(first[0]["value"]["status"], 401);
  expect_account(first[1]);
  // The session cookie stays native: the front end never sees it.
  EXPECT_FALSE(first[1]["value"]["headers"].contains("set-cookie")) << first[1].dump();
  expect_account(first[2]);

  // A new process has no session in memory; only the keyring can give it.
  const auto second = run_in_order({request_line(1, "GET", "/api/auth/me")});
  ASSERT_EQ(second.size(), 1u);
  expect_account(second[0]);
}

}  // namespace
}  // namespace tessaline
