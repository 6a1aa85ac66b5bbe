// The saved sign-in as the bridge drives it: written after a password
// sign-in, restored before the first identity check of a new process,
// removed by sign-out (also when the first removal failed).
#include "tests/desktop_api/hosted_api_fixture.h"

namespace tessaline::desktop_api {
namespace {
namespace saved_sign_in_bridge_test {

using SavedSignInBridge = HostedApiTest;

TEST_F(SavedSignInBridge, RestartRestoresTheSavedSignIn) {
  ASSERT_TRUE(login());
  const std::string cookie = *session();
  // A new process: a fresh client over the same credential store.
  auto restarted = new_client();
  auto me = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kApiBase, restarted.get());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body)["user"]["id"], "user-1");
  EXPECT_EQ(restarted->read_session_cookie().value()->view(), cookie);
  EXPECT_EQ(restarted->account_generation(), 0u);
}

TEST_F(SavedSignInBridge, OnlyTheApiOriginsIdentityCheckRestores) {
  ASSERT_TRUE(login());
  auto restarted = new_client();
  ASSERT_TRUE(
      send("GET", "/api/test/echo", {}, std::nullopt, std::nullopt, kApiBase, restarted.get()));
  EXPECT_FALSE(restarted->read_session_cookie().value());
  ASSERT_TRUE(send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kOtherAllowedOrigin,
                   restarted.get()));
  EXPECT_FALSE(restarted->read_session_cookie().value());
}

TEST_F(SavedSignInBridge, LockedStoreFailsTheIdentityCheckUntilUnlocked) {
  ASSERT_TRUE(login());
  auto restarted = new_client();
  store.fail_with("locked");
  auto me = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kApiBase, restarted.get());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message, "Unlock your system credential store to restore sign-in.");
  store.fail_with("");
  me = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kApiBase, restarted.get());
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->status, 200);
}

TEST_F(SavedSignInBridge, RetriedSignOutRemovesTheSavedSignIn) {
  ASSERT_TRUE(login());
  ASSERT_TRUE(saved_present());
  peer.clear_requests();
  store.fail_with("locked");
  auto first = send("POST", "/api/auth/logout");
  ASSERT_FALSE(first);
  EXPECT_EQ(
      first.error().message,
      "Unable to clear saved sign-in. Unlock your system credential store and sign out again.");
  EXPECT_TRUE(peer.requests().empty());  // not sent
  EXPECT_FALSE(session());
  store.fail_with("");
  EXPECT_TRUE(saved_present());
  auto second = send("POST", "/api/auth/logout");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(saved_present());
  // And a restart does not bring the old account back.
  auto restarted = new_client();
  auto me = send("GET", "/api/auth/me", {}, std::nullopt, std::nullopt, kApiBase, restarted.get());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
}

TEST_F(SavedSignInBridge, SaveFailureKeepsTheSessionInMemory) {
  store.fail_with("locked");
  auto signed_in = login();
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message,
            "Signed in, but unable to save your session in the system credential store.");
  EXPECT_TRUE(session());
}

}  // namespace saved_sign_in_bridge_test
}  // namespace
}  // namespace tessaline::desktop_api
