#include "platform/shell/json_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::shell::json_scan {
namespace {
namespace json_scan_test {

// Every string the scanner decodes is UTF-8 checked, escaped or not; the
// refusal reads the same either way.
TEST(TextArgumentUtf8, DecodeStringChecksTheBytesOfEveryString) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // nothing: refused
  };
  const std::vector<Case> cases{
      {R"("plain")", "plain"},
      {"\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {R"("a\u00fcb")",
       "a\xC3\xBC"
       "b"},
      {R"("")", ""},
      // Thirteen bytes that pass a length rule but are not UTF-8.
      {"\"\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8\xF7\xF6\xF5\xF4\xF3\"", std::nullopt},
      {"\"abc\x80\"", std::nullopt},           // a lone continuation byte
      {"\"\xC0\xAF\"", std::nullopt},          // an overlong "/"
      {"\"\xED\xA0\x80\"", std::nullopt},      // a surrogate written out
      {"\"\xE2\x82\"", std::nullopt},          // a sequence cut short
      {"\"\xF4\x90\x80\x80\"", std::nullopt},  // beyond U+10FFFF
      {R"("\ud800")", std::nullopt},           // a lone surrogate escape
      {"\"\\n\xFF\"", std::nullopt},           // raw bytes beside an escape
  };
  for (const auto& c : cases) {
    auto decoded = decode_string(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message, "invalid JSON string") << c.text;
    }
  }
}

// The linear tree builder gives the tree the library's own parser gives,
// repeated names included (first position, last value), on both sides of the
// size from which it indexes an object's names.
TEST(RequestHeaders, ParseValueGivesTheLibrarysTree) {
  std::string wide = "{";
  for (int i = 0; i < 100; ++i)
    wide += "\"k" + std::to_string(i % 70) + "\":" + std::to_string(i) + ",";
  wide += R"("k3":{"k3":[1,{"a":1,"a":2}],"b":null}})";
  const std::vector<std::string> cases{
      "null",
      " true ",
      "-12",
      "18446744073709551615",
      "1.5e3",
      R"("t\u00e9")",
      "[]",
      "{}",
      R"([1,[2,[3,{}]],"x"])",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"b":{"a":[{"b":1}]}}})",
      wide,
  };
  for (const auto& text : cases) {
    auto built = parse_value(text);
    ASSERT_TRUE(built) << text;
    EXPECT_EQ(built->dump(), Json::parse(text).dump()) << text;
  }
  for (const std::string bad : {"", "{", R"({"a":1,})", "1e400", "[1] [2]", "nul"}) {
    auto refused = parse_value(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "invalid JSON value") << bad;
  }
}

TEST(JsonScan, ReadValueSaysWhy) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1e400", "number out of range"},
      {"[1,-1e999]", "number out of range"},
      {R"("\ud800")", "lone surrogate"},
      {R"({"a":"\udc00"})", "lone surrogate"},
      {"\"\xFF\"", "invalid UTF-8"},
      {"[1", "truncated"},
      {"[1] x", "trailing characters at byte 4"},
  };
  for (const auto& [text, reason] : cases) {
    auto read = read_value(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, reason) << text;
  }
  EXPECT_EQ(read_value(R"({"a":"\ud83d\ude00"})")->dump(), R"({"a":"😀"})");
}

TEST(JsonScan, DocumentRefusalsSayWhy) {
  const std::string deep(kMaxDepth + 2, '[');
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"id":1,"cmd":"x"})", ""},
      {R"({"id":1,"cmd":"x)", "truncated"},
      {R"({"id":1,"cmd":)", "truncated"},
      {R"({"id":[1,2)", "truncated"},
      {R"({"id":tru)", "truncated"},
      {R"({"id":-)", "truncated"},
      {R"({"id":"\u00)", "truncated"},
      {R"({"id":"\)", "truncated"},
      {deep, "nesting too deep"},
      {"{\"id\":\"\xFF\"}", "invalid UTF-8"},
      {R"({"id":1} x)", "trailing characters at byte 9"},
      {"not json", "invalid JSON at byte 0"},
      {R"({"id":01})", "invalid JSON at byte 7"},
  };
  for (const auto& [text, reason] : cases) {
    auto checked = check_document(text);
    if (reason.empty()) {
      EXPECT_TRUE(checked) << text;
    } else {
      ASSERT_FALSE(checked) << text;
      EXPECT_EQ(checked.error().message, reason) << text.substr(0, 40);
    }
  }
}

// The in-place readers take only texts the general readers read to the
// same value, and say nothing of any other.
TEST(JsonScan, PlainReadersTakeOnlyWhatTheGeneralReadersReadAlike) {
  const std::vector<std::pair<std::string, bool>> strings{
      {R"("main")", true},
      {R"("")", true},
      {R"("a b~!#$%&'()*+,-./:;<=>?@[]^_`{|}")", true},
      {R"("a\nb")", false},     // an escape
      {R"("a\u0062")", false},  // an escape that decodes to plain text
      {R"("a\"b")", false},
      {"\"gr\xC3\xBC\"", false},  // UTF-8 beyond ASCII
      {"\"a\x7f\"", false},       // DEL
      {R"(main)", false},
      {R"(")", false},
      {R"(5)", false},
  };
  for (const auto& [text, plain] : strings) {
    const auto taken = plain_string(text);
    EXPECT_EQ(taken.has_value(), plain) << text;
    if (taken) {
      EXPECT_EQ(*decode_string(text), *taken) << text;
    }
  }
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> numbers{
      {"0", 0},
      {"7", 7},
      {"1234567890123456789", 1234567890123456789u},
      {"9999999999999999999", 9999999999999999999u},  // nineteen digits always fit
      {"18446744073709551615", std::nullopt},         // fits, but twenty digits are not taken
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},  // the reader reads it as 0 and writes it so
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {R"("5")", std::nullopt},
  };
  for (const auto& [text, value] : numbers) {
    EXPECT_EQ(plain_unsigned(text), value) << text;
    if (value) {
      EXPECT_EQ(Json::parse(text).get<std::uint64_t>(), *value) << text;
    }
  }
}

TEST(JsonScan, ExactMembersTakesTheObjectOfExactlyItsKeys) {
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "size"};
  struct Case {
    std::string text;
    std::optional<std::array<std::string_view, 2>> values;
  };
  const std::vector<Case> cases{
      {R"({"kind":"ack","size":5})", {{R"("ack")", "5"}}},
      {R"( { "size" : [1, {"kind":2}] , "kind" : null } )", {{"null", R"([1, {"kind":2}])"}}},
      {R"({"kind":"ack"})", std::nullopt},                          // missing
      {R"({"kind":"ack","size":5,"more":1})", std::nullopt},        // a further member
      {R"({"kind":"ack","size":5,"kind":"write"})", std::nullopt},  // repeated
      {R"({"ki\u006ed":"ack","size":5})", std::nullopt},            // a name with an escape
      {R"({})", std::nullopt},
      {R"(["ack",5])", std::nullopt},
      {R"("kind")", std::nullopt},
      {R"({"kind":"ack","size":})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::array<std::string_view, 2> values;
    const bool taken = exact_members(c.text, kKeys, values);
    EXPECT_EQ(taken, c.values.has_value()) << c.text;
    if (taken && c.values) {
      EXPECT_EQ(values, *c.values) << c.text;
    }
  }
}

}  // namespace json_scan_test
}  // namespace
}  // namespace tessaline::shell::json_scan
