// The saved sign-in's copies of the session cookie: restoring the record
// from the credential store (its object and its array form) releases every
// block that held the cookie wiped, the reader's buffers included.
#include "src/desktop_api/saved_sign_in.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/credential_store_memory.h"
#include "tests/desktop_api/unit/test_clock.h"
#include "tests/secret_wipe/release_recorder.h"

namespace tessaline::test_support {
namespace {
namespace saved_sign_in_test {

// Longer than any inline string buffer, so every copy is a heap block the
// watch sees.
constexpr std::string_view kCookie = "quarrymint_session=saved-7d2c9e41b0a6f3580e1d";
constexpr std::string_view kOrigin = "http://localhost:8787";

struct Form {
  const char* name;
  std::string_view record;
  bool restored;
};

TEST(SecretWipe, SavedSignInRestore) {
  const Form forms[] = {
      {"object",
       R"({"version":1,"origin":"http://localhost:8787","cookie":"quarrymint_session=saved-7d2c9e41b0a6f3580e1d","expires":1800000100})",
       true},
      {"array",
       R"([1,"http://localhost:8787","quarrymint_session=saved-7d2c9e41b0a6f3580e1d",1800000100])",
       true},
      // An escape makes the reader decode the text through its own buffer
      // instead of viewing it in place; the trailing space then breaks the
      // cookie rule, so the record is read, refused and removed.
      {"array, escaped",
       R"([1,"http:\/\/localhost:8787","quarrymint_session=saved-7d2c9e41b0a6f3580e1d\u0020",1800000100])",
       false},
      // A reading failure quotes the value it met: here the cookie.
      {"array, cookie out of place",
       R"(["quarrymint_session=saved-7d2c9e41b0a6f3580e1d","http://localhost:8787",1,1800000100])",
       false},
  };
  const desktop_api::FixedClock clock(1'800'000'000);
  for (const Form& form : forms) {
    platform::MemoryCredentialStore store;
    const platform::CredentialEntry entry{std::string(desktop_api::kSavedSignInService),
                                          std::string(kOrigin)};
    ASSERT_TRUE(store.write(entry, SecretBytes(form.record.begin(), form.record.end())));
    const desktop_api::SavedSignIn saved(store, std::string(kOrigin), clock);
    ReleaseWatch watch({kCookie});
    {
      auto loaded = saved.load();
      ASSERT_TRUE(loaded) << form.name << ": " << loaded.error().message;
      ASSERT_EQ(loaded->has_value(), form.restored) << form.name;
      if (form.restored) {
        EXPECT_EQ((*loaded)->view(), kCookie) << form.name;
      }
    }
    EXPECT_GT(watch.released(), 0u) << form.name;
    EXPECT_EQ(watch.unwiped(), 0u) << form.name;
  }
}

}  // namespace saved_sign_in_test
}  // namespace
}  // namespace tessaline::test_support
