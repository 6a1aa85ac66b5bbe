// scripts/run on a tree without a hosted API base URL: it starts the
// loopback development peer on port 8787 for the program's lifetime, prints
// the peer's test account on standard error and keeps standard output to
// the runner's JSON lines, so a password sign-in with that account works
// out of the box; with a listener already on the port it starts none. The
// same holds for the canned model runtime on 127.0.0.1:11434, the address
// the terminal's assistant offers for Ollama.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace {
namespace run_test {

constexpr const char* kAccountLine =
    "hosted_api test account: operator@example.test (user id user-1), password \"correct horse "
    "battery staple\"";

bool in_keyring(const char* test) {
  if (test_support::inside_keyring_session()) return true;
  test_support::rerun_inside_keyring_session(std::string("ScriptsRun.") + test);
  return false;
}

// Whether anything accepts connections on the development origin's port
// (or on the given loopback address).
bool port_taken(const std::string& address = "localhost/8787") {
  return test_support::run_program({"bash", "-c", "exec 3<>/dev/tcp/" + address}).exit_code == 0;
}

constexpr const char* kRuntimeAddress = "127.0.0.1/11434";

// The tree's own API base setting; the test is about a tree without one.
std::string configured_endpoint() {
  std::ifstream cache(test_support::binary_path("CMakeCache.txt"));
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with("TESSALINE_API_ENDPOINT:")) return line.substr(line.find('=') + 1);
  }
  return {};
}

// Request line 1: `request` through the bridge to the hosted API.
std::string api_line(const Json& request) {
  return Json{{"id", 1},
              {"window", "main"},
              {"cmd", "desktop_api_request"},
              {"args", {{"request", request}}}}
             .dump() +
         "\n";
}

std::string sign_in_line() {
  const Json body = {{"email", "operator@example.test"},
                     {"password", "correct horse battery staple"}};
  return api_line({{"url", "http://localhost:8787/api/auth/login"},
                   {"method", "POST"},
                   {"headers", {{"content-type", "application/json"}}},
                   {"body", {{"kind", "text"}, {"value", body.dump()}}}});
}

// Who is signed in, as the window asks at its start.
std::string who_line() {
  return api_line({{"url", "http://localhost:8787/api/auth/me"},
                   {"method", "GET"},
                   {"headers", Json::object()}});
}

// `scripts/run --headless` on this tree with `input` (one sign-in line
// unless told), over a data directory of the test's own.
test_support::ProcessOutput run_headless(const std::filesystem::path& data_home,
                                         const std::string& input = sign_in_line()) {
  return test_support::run_program(
      {"env", "TESSALINE_RUN_BUILD_DIR=" + test_support::binary_path(""),
       "XDG_DATA_HOME=" + data_home.string(), "timeout", "120",
       test_support::source_path("scripts/run"), "--headless"},
      input);
}

// Every line of standard output is one JSON value; the answer to the
// sign-in is a 200 for the development account.
void expect_json_lines_and_sign_in(const test_support::ProcessOutput& run) {
  std::istringstream out(run.out);
  int lines = 0;
  Json answer;
  for (std::string line; std::getline(out, line); ++lines) {
    const Json value = Json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "not JSON on standard output: " << line;
    if (value.contains("id") && value["id"] == 1) answer = value;
  }
  EXPECT_GE(lines, 1);
  ASSERT_TRUE(answer.value("ok", false)) << run.out << run.err;
  EXPECT_EQ(answer["value"]["status"], 200) << answer.dump();
  const Json user = Json::parse(answer["value"]["body"].get<std::string>())["user"];
  EXPECT_EQ(user["email"], "operator@example.test");
}

class ScriptsRun : public ::testing::Test {
 protected:
  // Checked once, before the rerun inside the keyring session: a tree with
  // a base URL, or a peer a person left running, is not what these tests
  // are about. Inside the rerun the port is the test's (the ctest lock).
  void SetUp() override {
    if (test_support::inside_keyring_session()) return;
    if (!configured_endpoint().empty()) GTEST_SKIP() << "this tree names a hosted API base URL";
    if (port_taken()) GTEST_SKIP() << "something outside the test listens on port 8787";
    if (port_taken(kRuntimeAddress))
      GTEST_SKIP() << "something outside the test listens on port 11434";
  }
};

TEST_F(ScriptsRun, StartsTheDevelopmentPeerAndStopsItWithTheProgram) {
  if (!in_keyring("StartsTheDevelopmentPeerAndStopsItWithTheProgram")) return;
  const test_support::TempDir data;
  const auto run = run_headless(data.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("hosted_api listening on http://127.0.0.1:8787"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(kAccountLine), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("local_runtime listening on http://127.0.0.1:11434/v1"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("started the canned local model runtime"), std::string::npos) << run.err;
  expect_json_lines_and_sign_in(run);
  EXPECT_FALSE(port_taken()) << "the peer outlived the program";
  EXPECT_FALSE(port_taken(kRuntimeAddress)) << "the model runtime outlived the program";
}

// A model runtime already on Ollama's address is the assistant's: no
// second one is started, and the one there is left running.
TEST_F(ScriptsRun, WithARuntimeOnOllamasPortItStartsNoCannedOne) {
  if (!in_keyring("WithARuntimeOnOllamasPortItStartsNoCannedOne")) return;
  test_support::local_runtime::Peer runtime;
  ASSERT_TRUE(runtime.start(11'434));
  const test_support::TempDir data;
  const auto run = run_headless(data.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("no canned model runtime started"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("local_runtime listening"), std::string::npos) << run.err;
  expect_json_lines_and_sign_in(run);
  EXPECT_TRUE(port_taken(kRuntimeAddress)) << "the runtime that was there first is gone";
}

TEST_F(ScriptsRun, WithAListenerOnThePortItStartsNoSecondPeer) {
  if (!in_keyring("WithAListenerOnThePortItStartsNoSecondPeer")) return;
  test_support::PeerProcess listener;
  ASSERT_TRUE(listener.ready());
  const test_support::TempDir data;
  const auto run = run_headless(data.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("no development peer started"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("hosted_api listening"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kAccountLine), std::string::npos) << run.err;
  expect_json_lines_and_sign_in(run);
  EXPECT_TRUE(listener.ready()) << "the listener that was there first is gone";
}

// The peer keeps its sign-ins in the program's data directory: a second
// scripts/run over it finds the saved sign-in still good, where a new peer
// that forgot it would answer 401 and the window would ask again.
TEST_F(ScriptsRun, ARestartedRunIsStillSignedIn) {
  if (!in_keyring("ARestartedRunIsStillSignedIn")) return;
  const test_support::TempDir data;
  const auto first = run_headless(data.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  expect_json_lines_and_sign_in(first);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "com.varexworks.desktop" /
                                      "development-peer-sign-ins.json"));
  const auto second = run_headless(data.path(), who_line());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  expect_json_lines_and_sign_in(second);
}

}  // namespace run_test
}  // namespace
}  // namespace tessaline
