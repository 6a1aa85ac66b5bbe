/*
 * Pins the edges of two envelope predicates: how deep, how keyed and how large a JSON value may
 * be, and which text counts as a digest.
 */
#include <gtest/gtest.h>

#include "terminal-policy/src/envelope.h"

namespace tessaline::policy {
namespace {
namespace envelope_predicates_test {

TEST(CanonicalLimits, DepthKeysAndNumbers) {
  Json value = "s";
  for (int i = 0; i < 32; ++i) value = Json::array({value});
  // The string now sits at depth 32, the last one allowed; one more array moves it to 33.
  EXPECT_TRUE(json_value_within_limits(value, 0));
  EXPECT_FALSE(json_value_within_limits(Json::array({value}), 0));
  EXPECT_FALSE(json_value_within_limits("s", 33));
  EXPECT_TRUE(json_value_within_limits(Json::object({{"", 1}}), 0));
  EXPECT_FALSE(json_value_within_limits(Json::object({{"a b", 1}}), 0));
  EXPECT_FALSE(json_value_within_limits(Json::object({{"\xC3\xA9", 1}}), 0));
  // String values are not held to the key rule: a control byte and invalid UTF-8 both pass.
  EXPECT_TRUE(json_value_within_limits(std::string("\x01\xFF any"), 0));
  EXPECT_FALSE(json_value_within_limits(1.0, 0));
  EXPECT_TRUE(json_value_within_limits(Json(9007199254740991ULL), 0));
  EXPECT_FALSE(json_value_within_limits(Json(9007199254740992ULL), 0));
}

TEST(CanonicalLimits, DigestPredicate) {
  EXPECT_TRUE(is_hex_digest_64(std::string(64, 'a')));
  EXPECT_FALSE(is_hex_digest_64(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_hex_digest_64(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest_64(std::string(65, 'a')));
}

}  // namespace envelope_predicates_test
}  // namespace
}  // namespace tessaline::policy
