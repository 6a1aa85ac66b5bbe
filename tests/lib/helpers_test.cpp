/*
 * Pins how a code challenge is found in a query string and compared with an expected value.
 */
#include "src/lib/helpers.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {
namespace helpers_test {

TEST(CoreHelpers, CodeChallengeReadBack) {
  // The empty part between the ampersands is skipped and names are compared after decoding, where
  // %5F is an underscore, so the first of the two challenges wins.
  const auto pair = lib::find_code_challenge_pair(
      "response_type=code&&code%5Fchallenge=ab%2Bc+d&code_challenge=second");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "code_challenge");
  EXPECT_EQ(pair->second, "ab+c d");
  EXPECT_FALSE(lib::query_value_differs(*pair, "ab+c d"));
  EXPECT_TRUE(lib::query_value_differs(*pair, "ab+c "));
  EXPECT_TRUE(lib::query_value_differs(*pair, "ab+c e"));
  EXPECT_FALSE(lib::find_code_challenge_pair("state=1&code_challengex=2").has_value());
  // A name without "=" counts as present with an empty value.
  EXPECT_EQ(lib::find_code_challenge_pair("code_challenge")->second, "");
  EXPECT_EQ(lib::find_code_challenge_pair("code_challenge=%zz%4")->second, "%zz%4");
}

}  // namespace helpers_test
}  // namespace
}  // namespace tessaline
