// The PKCE pieces: the S256 challenge against the RFC 7636 appendix B
// example, the sign-in tokens' form and the challenge read back from a
// query.
#include "src/desktop_api/pkce.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.h"
#include "src/desktop_google/attempt.h"
#include "src/desktop_oidc/configuration.h"

namespace tessaline::desktop_api {
namespace {
namespace pkce_test {

// Refuses to fill, so the token functions' error path can be tested without a real entropy
// failure.
struct FailingRandom final : RandomSource {
  Result<void> fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};
// The repeated byte makes the token predictable. Three 0xFB bytes split into the 6-bit values 62,
// 63, 47 and 59, which base64url writes as "-_v7". 32 bytes give ten such groups, and the two
// bytes left over give 62, 63 and 44, or "-_s": 43 characters.
struct FixedRandom final : RandomSource {
  Result<void> fill(std::span<std::uint8_t> out) override {
    std::ranges::fill(out, 0xFB);
    return {};
  }
};

TEST(Pkce, Rfc7636AppendixBChallenge) {
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The verifier of the appendix is the base64url form of its 32 octets.
  const std::uint8_t octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                 125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  EXPECT_EQ(base64url_encode(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Pkce, TokensAre43UrlSafeCharacters) {
  for (int i = 0; i < 8; ++i) {
    auto token = random_sign_in_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), kSignInTokenLength);
    // The cast matters because std::isalnum is undefined for a negative char.
    EXPECT_TRUE(std::ranges::all_of(token->view(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    }));
  }
  FixedRandom fixed;
  EXPECT_EQ(random_sign_in_token(fixed)->view(), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
  // The challenge length does not depend on the verifier: a SHA-256 digest is 32 bytes, or 43
  // characters unpadded.
  EXPECT_EQ(pkce_s256_challenge("").size(), 43u);
}

TEST(Pkce, RandomFailureIsEachFlowsSentence) {
  FailingRandom failing;
  EXPECT_FALSE(random_sign_in_token(failing));
  EXPECT_EQ(desktop_oidc::random_org_sign_in_token(failing).error().message,
            desktop_oidc::kPreservedAccount);
}

TEST(Pkce, Base64Forms) {
  const std::uint8_t bytes[] = {0xFB, 0xFF, 0x01};
  // One byte leaves two 6-bit values, 62 and 48. The standard alphabet writes 62 as '+' and pads
  // to four characters; the URL form writes '-' and drops the padding.
  EXPECT_EQ(base64_encode(std::span(bytes, 1)), "+w==");
  EXPECT_EQ(base64url_encode(std::span(bytes, 1)), "-w");
  EXPECT_EQ(base64url_encode(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(base64url_encode(bytes), "-_8B");
  EXPECT_EQ(base64url_length(32), 43u);
}

TEST(Pkce, CodeChallengeReadBack) {
  // The empty part between the ampersands is passed over, and the name is decoded before it is
  // compared, so "code%5Fchallenge" matches and wins over the later pair. In the value, %2B
  // becomes a plus sign and a bare plus becomes a space.
  const auto pair = find_code_challenge_pair(
      "response_type=code&&code%5Fchallenge=ab%2Bc+d&code_challenge=second");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "code_challenge");
  EXPECT_EQ(pair->second, "ab+c d");
  EXPECT_FALSE(query_value_differs(*pair, "ab+c d"));
  // One value is a character short and the next differs in its last character, so both length and
  // content must count.
  EXPECT_TRUE(query_value_differs(*pair, "ab+c "));
  EXPECT_TRUE(query_value_differs(*pair, "ab+c e"));
  EXPECT_FALSE(find_code_challenge_pair("state=1&code_challengex=2").has_value());
  // A name without '=' is found with an empty value, and malformed or cut-off escapes stay as
  // written instead of failing the lookup.
  EXPECT_EQ(find_code_challenge_pair("code_challenge")->second, "");
  EXPECT_EQ(find_code_challenge_pair("code_challenge=%zz%4")->second, "%zz%4");
}

}  // namespace pkce_test
}  // namespace
}  // namespace tessaline::desktop_api
