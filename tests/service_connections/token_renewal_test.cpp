// Renewal of a Google access token with the refresh grant against the
// loopback token endpoint under Google's host name.
#include "src/service_connections/token_renewal.h"

#include <gtest/gtest.h>

#include "tests/service_connections/service_world.h"

namespace tessaline::service_connections {
namespace {
namespace token_renewal_test {

using test::sentence;

struct GoogleTokenRenewal : test::ServiceWorld {
  // The values hold characters that form encoding has to change: a space, an ampersand, a letter
  // outside ASCII, slashes and a plus sign.
  Refresh refresh() const {
    return Refresh{test::kDesktopClientId, SecretString("GOCSPX-s e&cr\u00e9t"),
                   SecretString("1//refresh+token")};
  }
};

TEST_F(GoogleTokenRenewal, RefreshGrantGivesAFreshToken) {
  // The endpoint grants tokens for pairs it was told about. The next test leaves this call out to
  // get the 400.
  tokens->add_refresh_token("GOCSPX-s e&cr\u00e9t", "1//refresh+token");
  auto token = renew_google_access_token(reach(), refresh());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->view(), "ya29.fresh-1");
  const auto requests = tokens->token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].has_authorization);
  // Worked through: the space becomes +, & becomes %26, the two UTF-8 bytes of the accented letter
  // become %C3%A9, / becomes %2F, and + becomes %2B so that it is not read back as a space.
  EXPECT_EQ(requests[0].body,
            "client_id=1234-desk.apps.googleusercontent.com&client_secret=GOCSPX-"
            "s+e%26cr%C3%A9t&refresh_token=1%2F%2Frefresh%2Btoken&grant_type="
            "refresh_token");
  // A second renewal asks again: nothing is cached.
  EXPECT_EQ(renew_google_access_token(reach(), refresh()).value().view(), "ya29.fresh-2");
}

TEST_F(GoogleTokenRenewal, RefusedAndUnusableAnswers) {
  // An unknown refresh token: Google answers 400 invalid_grant.
  EXPECT_EQ(sentence(renew_google_access_token(reach(), refresh())), service_status_sentence(400));
  struct Case {
    const char* body;
    std::string outcome;
  };
  // All rows answer with status 200. JSON without a usable access token asks for a new login, a
  // body that is not JSON gives the general reply error, and an extra refresh_token does no harm.
  const Case cases[] = {
      {R"({"access_token":""})", "Google login expired. Reconnect."},
      {R"({"access_token":42})", "Google login expired. Reconnect."},
      {R"({"token_type":"Bearer"})", "Google login expired. Reconnect."},
      {R"(["ya29"])", "Google login expired. Reconnect."},
      {"not json", std::string(kServiceReplyUnsupported)},
      {R"({"access_token":"ya29.x","refresh_token":"ignored"})", "ok"},
  };
  for (const Case& c : cases) {
    tokens->script_token_answer({200, c.body});
    EXPECT_EQ(sentence(renew_google_access_token(reach(), refresh())), c.outcome) << c.body;
  }
  // Stopped last, as no scripted answer can be served afterwards. This shows the message for an
  // endpoint that cannot be reached.
  tokens->stop();
  EXPECT_EQ(sentence(renew_google_access_token(reach(), refresh())),
            "Google token exchange unavailable.");
}

}  // namespace token_renewal_test
}  // namespace
}  // namespace tessaline::service_connections
