/*
 * Pins down a JSON comparison that is stricter than comparing numbers: an integer never equals a
 * float, even for 1 and 1.0, while signed and unsigned integers compare by value. The same
 * distinction decides what counts as an unsigned integer.
 */
#include "common/json_equality.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {
namespace json_equality_test {

TEST(JsonEquality, KindsAndValues) {
  EXPECT_TRUE(json_equal(Json(1), Json::parse("1")));  // signed and unsigned forms
  EXPECT_FALSE(json_equal(Json(1), Json(1.0)));
  EXPECT_FALSE(json_equal(Json::parse("1.0"), Json::parse("1")));
  EXPECT_TRUE(json_equal(Json(1.5), Json::parse("1.5")));
  // Both values share one 64-bit pattern, so a comparison that cast the signed side to unsigned
  // would call them equal.
  EXPECT_FALSE(json_equal(Json(-1), Json(18446744073709551615ull)));
  EXPECT_TRUE(json_equal(Json(-7), Json::parse("-7")));
  EXPECT_FALSE(json_equal(Json("1"), Json(1)));
  EXPECT_FALSE(json_equal(Json(nullptr), Json(false)));
  EXPECT_TRUE(json_equal(Json::parse(R"({"a":1,"b":[1,{"c":null}]})"),
                         Json::parse(R"({"b":[1,{"c":null}],"a":1})")));
  EXPECT_FALSE(json_equal(Json::parse("[1,2]"), Json::parse("[2,1]")));
  // A member that is absent differs from one that is present and null.
  EXPECT_FALSE(json_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})")));
  EXPECT_FALSE(json_equal(Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})")));
}

TEST(JsonEquality, UnsignedIntegers) {
  EXPECT_TRUE(is_unsigned_integer(Json(0)));
  // This is 2^64 - 1, the largest value 64 unsigned bits can hold.
  EXPECT_TRUE(is_unsigned_integer(Json::parse("18446744073709551615")));
  EXPECT_FALSE(is_unsigned_integer(Json(-1)));
  EXPECT_FALSE(is_unsigned_integer(Json(1.0)));
  EXPECT_FALSE(is_unsigned_integer(Json("1")));
}

}  // namespace json_equality_test
}  // namespace
}  // namespace tessaline
