/*
 * Stores a session cookie in an in-memory credential store and reads it back, under a clock the
 * tests set by hand. The fixture has two ways to the same entry: through the saved sign-in being
 * tested, and directly through the store, which lets a test plant a damaged record or see what was
 * really written. Loading has three outcomes that must stay apart: a cookie, nothing, or an error.
 * A damaged or expired record counts as nothing and is removed, while a store that can't be read
 * is an error.
 */
#include "src/desktop_api/saved_sign_in.h"

#include <gtest/gtest.h>

#include "platform/credential_store_memory.h"
#include "tests/desktop_api/unit/test_clock.h"

namespace tessaline::desktop_api {
namespace {
namespace saved_sign_in_test {

constexpr std::uint64_t kNow = 1'800'000'000;
// Must name the same entry that SavedSignIn uses for this origin. With a different key the planted
// records would go unseen, and present() would look in the wrong place.
const platform::CredentialEntry kEntry{"com.varexworks.desktop.session.v1",
                                       "http://localhost:8787"};

struct SavedSignInTest : ::testing::Test {
  platform::MemoryCredentialStore store;
  FixedClock clock{kNow};
  SavedSignIn saved{store, "http://localhost:8787", clock};

  // The assertion is fatal to this helper alone: on failure it returns here, and the calling test
  // carries on with the failure recorded.
  void put(std::string_view text) {
    ASSERT_TRUE(store.write(kEntry, SecretBytes(text.begin(), text.end())));
  }
  bool present() { return store.read(kEntry).value().has_value(); }
  // Expects the entry to exist, so call it after a successful store() or put().
  std::string stored() {
    auto bytes = store.read(kEntry).value().value();
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(SavedSignInTest, WritesCompactRecordAndReadsItBack) {
  ASSERT_TRUE(saved.store(SecretString("quarrymint_session=abc")));
  // The expiry is the clock plus 604,800 seconds, seven days: 1,800,000,000 + 604,800 =
  // 1,800,604,800.
  EXPECT_EQ(
      stored(),
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=abc","expires":1800604800})");
  auto loaded = saved.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view(), "quarrymint_session=abc");
  // The positional form reads too.
  put(R"([1,"http://localhost:8787","quarrymint_session=xyz",1800000100])");
  EXPECT_EQ(saved.load().value()->view(), "quarrymint_session=xyz");
}

// A record is valid while its expiry is later than now and at most seven days ahead. An expiry
// equal to the clock, 1800000000, is already expired, and 1800604801 is one second beyond the
// latest that store() would write. The other cases break one rule at a time, such as a repeated or
// unknown member, a fractional expiry, or text after the closing brace.
TEST_F(SavedSignInTest, InvalidRecordsAreDeletedAndReadAsAbsent) {
  const std::string ok_origin = "http://localhost:8787";
  const std::string cases[] = {
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000000})",  // expired
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800604801})",  // too far ahead
      R"({"version":2,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100})",
      R"({"version":256,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100})",
      R"({"version":1,"origin":"http://127.0.0.1:8787","cookie":"quarrymint_session=a","expires":1800000100})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a b","expires":1800000100})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a;b","expires":1800000100})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=","expires":1800000100})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100,"x":1})",
      R"({"version":1,"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100.5})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":-1})",
      R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=a","expires":1800000100} x)",
      R"([1,"http://localhost:8787","quarrymint_session=a"])",
      "{\"version\":1,\"origin\":\"http://"
      "localhost:8787\",\"cookie\":\"quarrymint_session=\xff\",\"expires\":1800000100}",
      std::string(8'193, ' '),
  };
  for (const auto& text : cases) {
    // Planted anew on each pass, because the load of the pass before has removed the entry.
    put(text);
    auto loaded = saved.load();
    // The load itself must succeed and its content be empty: a bad record asks the user to sign in
    // again and doesn't surface as an error.
    ASSERT_TRUE(loaded) << text;
    EXPECT_FALSE(*loaded) << text;
    EXPECT_FALSE(present()) << text;
  }
}

TEST_F(SavedSignInTest, CookieRuleOnWrite) {
  EXPECT_EQ(saved.store(SecretString("quarrymint_session=")).error().message,
            "Saved sign-in is invalid.");
  EXPECT_TRUE(saved.store(SecretString("quarrymint_session=x")));
  // The name with its `=` takes 19 bytes, so the whole cookie is exactly 4,096 bytes, the longest
  // accepted. The `a` added next makes it 4,097.
  std::string long_cookie = "quarrymint_session=" + std::string(4'096 - 19, 'a');
  EXPECT_TRUE(saved.store(SecretString(long_cookie)));
  long_cookie.push_back('a');
  EXPECT_EQ(saved.store(SecretString(long_cookie)).error().message, "Saved sign-in is invalid.");
  EXPECT_TRUE(present());  // the refused write left the entry as it was
}

// Unlike the clock readers that refuse it, the saved sign-in counts a
// clock set before the epoch as 0.
TEST_F(SavedSignInTest, UnixClockBeforeTheEpochCountsAsZero) {
  // With each of these clocks counted as 0, the written expiry is 0 + 604,800, and a record that
  // expires at 0 has already run out.
  for (const std::int64_t seconds : {-1, -86'400, -1'800'000'000}) {
    clock.set(seconds);
    ASSERT_TRUE(saved.store(SecretString("quarrymint_session=abc")));
    EXPECT_TRUE(stored().ends_with("\"expires\":604800}")) << seconds;
    ASSERT_TRUE(saved.load().value()) << seconds;
    put(R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=abc","expires":0})");
    EXPECT_FALSE(saved.load().value()) << seconds;  // expired at 0, and removed
    EXPECT_FALSE(present());
  }
}

TEST_F(SavedSignInTest, ClockBeforeEpochAndStoreFailures) {
  clock.set(0);
  ASSERT_TRUE(saved.store(SecretString("quarrymint_session=abc")));
  EXPECT_TRUE(stored().ends_with("\"expires\":604800}"));
  EXPECT_TRUE(saved.load().value());

  // Storing no cookie is how sign-out clears the entry.
  ASSERT_TRUE(saved.store(std::nullopt));
  EXPECT_TRUE(saved.store(std::nullopt));  // clearing a missing entry succeeds
  // From here on the store fails its calls, so this comes after the steps that need it working.
  // The three messages differ by operation, and none of them passes on the store's own text,
  // `locked`.
  store.fail_with("locked");
  EXPECT_EQ(saved.load().error().message,
            "Unlock your system credential store to restore sign-in.");
  EXPECT_EQ(
      saved.store(std::nullopt).error().message,
      "Unable to clear saved sign-in. Unlock your system credential store and sign out again.");
  EXPECT_EQ(saved.store(SecretString("quarrymint_session=abc")).error().message,
            "Signed in, but unable to save your session in the system credential store.");
}

TEST_F(SavedSignInTest, BaseUrlOriginErrorsPassThrough) {
  // An origin that isn't allowed doesn't stop construction; it is reported by load(), with the
  // origin policy's message unchanged.
  SavedSignIn elsewhere(store, "http://localhost:9999", clock);
  EXPECT_EQ(elsewhere.load().error().message, "The desktop API origin is not allowed.");
  EXPECT_EQ(api_base_url(), "http://localhost:8787");
}

}  // namespace saved_sign_in_test
}  // namespace
}  // namespace tessaline::desktop_api
