// The whole program against the standalone hosted API peer: a password
// sign-in through "desktop_api_request", the identity it gives, and a
// restart that gets the account back from the real keyring.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"

namespace tessaline {
namespace {
namespace headless_sign_in_test {

// The build's blank API base URL selects this development origin.
constexpr const char* kApiOrigin = "http://localhost:8787";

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

void expect_account(const Json& answer) {
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const Json& response = answer["value"];
  EXPECT_EQ(response["status"], 200) << response.dump();
  const Json user = Json::parse(response["body"].get<std::string>())["user"];
  EXPECT_EQ(user["id"], "user-1");
  EXPECT_EQ(user["email"], "operator@example.test");
}

TEST(DesktopApiHeadless, PasswordSignInIsRestoredFromTheKeyringAfterARestart) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "DesktopApiHeadless.PasswordSignInIsRestoredFromTheKeyringAfterARestart");
    return;
  }
  test_support::PeerProcess peer;
  ASSERT_TRUE(peer.ready()) << "the hosted API peer did not start on port 8787";

  const auto first = test_support::run_headless_in_order({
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
  const auto second = test_support::run_headless_in_order({request_line(1, "GET", "/api/auth/me")});
  ASSERT_EQ(second.size(), 1u);
  expect_account(second[0]);
}

}  // namespace headless_sign_in_test
}  // namespace
}  // namespace tessaline
