#include "src/records/canonical_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tessaline::terminal_identity {
namespace {
namespace canonical_json_test {

constexpr const char* kUnsafe = "Canonical numbers must be safe integers.";
constexpr const char* kBadKey = "Invalid canonical key.";
constexpr const char* kDepth = "Canonical depth exceeded.";
constexpr const char* kLimit = "Canonical value exceeds limit.";
constexpr const char* kBound = "Canonical bound invalid.";

std::string write(const Json& value, std::uint64_t bound = kCanonicalMaxBound) {
  auto text = canonical_json_bounded(value, bound);
  return text ? *text : "error: " + text.error().message;
}

std::string refused(const char* message) {
  return std::string("error: ") + message;
}

Json nested_arrays(int levels, Json innermost) {
  Json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(CanonicalWriter, SortsKeysInByteOrderAtEveryLevel) {
  Json value = Json::object();
  for (const char* key : {"b", "A", "_x", "a", "-", "10", "9"}) value[key] = 1;
  value["a"] = Json::object({{"z", 1}, {"Z", 2}});
  EXPECT_EQ(write(value), R"({"-":1,"10":1,"9":1,"A":1,"_x":1,"a":{"Z":2,"z":1},"b":1})");

  Json reversed = Json::object();
  for (const char* key : {"9", "10", "-", "a", "_x", "A", "b"}) reversed[key] = 1;
  reversed["a"] = Json::object({{"Z", 2}, {"z", 1}});
  EXPECT_EQ(write(reversed), write(value));
}

// A reference for objects of integers: keys sorted as std::string sorts
// them (unsigned byte order, a prefix first).
std::string reference_text(const Json& value) {
  if (!value.is_object()) return std::to_string(value.get<std::int64_t>());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::string text = "{";
  for (const std::string& key : keys) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + reference_text(value[key]);
  }
  return text + "}";
}

// Objects on both sides of the writer's small-object size (16 members),
// keys that agree in their first eight bytes or are prefixes of each other,
// and large objects inside large objects.
TEST(CanonicalWriter, SortsObjectsOfEverySize) {
  std::mt19937 random(33);
  const std::vector<std::string> stems = {"a", "ab", "abcdefgh", "abcdefgh_", "abcdefghij", "Z",
                                          "_", "-",  "9",        "abcdefgi",  "ab:cd",      "a.b"};
  const auto make_object = [&](std::size_t members, const std::function<Json(int)>& value) {
    Json object = Json::object();
    for (std::size_t i = 0; object.size() < members; ++i) {
      std::string key = stems[random() % stems.size()];
      if (random() % 2) key += std::to_string(random() % 40);
      if (!object.contains(key)) object[key] = value(static_cast<int>(i));
    }
    return object;
  };
  for (const std::size_t members : {1, 2, 3, 15, 16, 17, 40, 100}) {
    for (int round = 0; round < 20; ++round) {
      const Json flat = make_object(members, [](int i) { return Json(i); });
      EXPECT_EQ(write(flat), reference_text(flat)) << members;
      // Every member an object of its own, of another size.
      const Json nested = make_object(members, [&](int i) {
        return make_object(1 + (i * 7 + round) % 30, [](int j) { return Json(j); });
      });
      EXPECT_EQ(write(nested), reference_text(nested)) << members;
    }
  }
}

TEST(CanonicalWriter, WritesScalarsAndEmptyContainers) {
  EXPECT_EQ(write(Json::object()), "{}");
  EXPECT_EQ(write(Json::array()), "[]");
  EXPECT_EQ(write(""), R"("")");
  EXPECT_EQ(write(true), "true");
  EXPECT_EQ(write(nullptr), "null");
  EXPECT_EQ(write(0), "0");
}

TEST(CanonicalWriter, NumbersKeepTheirFormAndSafeRange) {
  EXPECT_EQ(write(Json(9007199254740991ULL)), "9007199254740991");
  EXPECT_EQ(write(Json(-9007199254740991LL)), "-9007199254740991");
  for (const Json& number :
       {Json(9007199254740992ULL), Json(-9007199254740992LL), Json(18446744073709551615ULL),
        Json(1.0), Json(0.0), Json(-0.0), Json(1.5)})
    EXPECT_EQ(write(number), refused(kUnsafe)) << number.dump();
}

TEST(CanonicalWriter, KeyRules) {
  EXPECT_EQ(write(Json::object({{std::string(128, 'k'), 1}})),
            "{\"" + std::string(128, 'k') + "\":1}");
  for (const std::string& key :
       {std::string(129, 'k'), std::string(), std::string("a b"), std::string("a/b"),
        std::string("#"), std::string("+"), std::string("\xC3\xA9")})
    EXPECT_EQ(write(Json::object({{key, 1}})), refused(kBadKey)) << key;
}

TEST(CanonicalWriter, FirstFailureOrder) {
  // All keys of an object are checked before any member value.
  Json object = Json::object({{"ok", 1.5}, {"bad key", 1}});
  EXPECT_EQ(write(object), refused(kBadKey));
  // Array elements fail left to right.
  EXPECT_EQ(write(Json::array({1.5, object})), refused(kUnsafe));
  // Depth is checked before the kind of the value.
  EXPECT_EQ(write(nested_arrays(33, 1.5)), refused(kDepth));
  // A later invalid value wins over the bound, which applies to the finished text.
  EXPECT_EQ(write(Json::array({std::string(100, 'x'), 1.5}), 10), refused(kUnsafe));
}

TEST(CanonicalWriter, DepthLimit) {
  EXPECT_EQ(write(nested_arrays(32, 7)), std::string(32, '[') + "7" + std::string(32, ']'));
  EXPECT_EQ(write(nested_arrays(33, 7)), refused(kDepth));
  // The innermost empty array stands at depth 32 and has nothing to check.
  EXPECT_EQ(write(nested_arrays(32, Json::array())), std::string(33, '[') + std::string(33, ']'));
  EXPECT_EQ(canonical_json_write(7, 33).error().message, kDepth);
  EXPECT_EQ(*canonical_json_write(7, 32), "7");
}

TEST(CanonicalWriter, StringEscaping) {
  EXPECT_EQ(write("a\nb"), R"("a\nb")");
  EXPECT_EQ(write("\x01\x1f\x0b"), R"("\u0001\u001f\u000b")");
  EXPECT_EQ(write("\b\t\f\r\"\\"), R"("\b\t\f\r\"\\")");
  EXPECT_EQ(write("\x7f/"), "\"\x7f/\"");
  EXPECT_EQ(write("\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"),
            "\"\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\"");
  EXPECT_EQ(write(std::string("a\0b", 3)), R"("a\u0000b")");
  // A text that is not UTF-8 cannot be written canonically.
  EXPECT_EQ(write("\xC3"), refused("Invalid canonical value."));
  EXPECT_EQ(write("\xED\xA0\x80"), refused("Invalid canonical value."));
}

TEST(CanonicalWriter, Bound) {
  EXPECT_EQ(write("abc", 5), R"("abc")");
  EXPECT_EQ(write("abcd", 5), refused(kLimit));
  EXPECT_EQ(write(7, 1), "7");
  EXPECT_EQ(write(10, 1), refused(kLimit));
  // Bytes, not characters: one two-byte character is a four-byte text.
  EXPECT_EQ(write("\xC3\xA9", 4), "\"\xC3\xA9\"");
  EXPECT_EQ(write("\xC3\xA9", 3), refused(kLimit));
  EXPECT_EQ(write(1.5, 0), refused(kBound));
  EXPECT_EQ(write(1.5, kCanonicalMaxBound + 1), refused(kBound));
  EXPECT_EQ(write(7, kCanonicalMaxBound), "7");
}

}  // namespace canonical_json_test
}  // namespace
}  // namespace tessaline::terminal_identity
