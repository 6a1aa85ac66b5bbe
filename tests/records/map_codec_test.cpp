// String-keyed maps: the default (a repeated key keeps its last value, no
// bound) and a map type with its own rules for a repeated key and an entry
// bound, on the text and parsed-value paths.
#include "src/records/map_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tessaline::records {
namespace {
namespace map_codec_test {

struct Bounded {
  std::map<std::string, std::uint32_t> values;
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

struct BoundedRules : LastKeyWins {
  static constexpr std::string_view duplicate_key = "key given twice";
  static constexpr std::size_t max_entries = 2;
  static constexpr std::string_view too_many = "more than two";
};

}  // namespace map_codec_test
}  // namespace

template <>
struct Codec<map_codec_test::Bounded> {
  using Inner = MapCodec<std::uint32_t, map_codec_test::BoundedRules>;
  static std::string expecting() { return Inner::expecting(); }
  static Result<map_codec_test::Bounded> read_text(JsonTextReader& reader) {
    return detail::map_ok(Inner::read_text(reader),
                          [](auto&& values) { return map_codec_test::Bounded{values}; });
  }
  static Result<map_codec_test::Bounded> read_tree(TreeRef value) {
    return detail::map_ok(Inner::read_tree(value),
                          [](auto&& values) { return map_codec_test::Bounded{values}; });
  }
  static Json write(const map_codec_test::Bounded& value) { return Inner::write(value.values); }
};

namespace {
namespace map_codec_test {

template <class T>
std::string text_outcome(std::string_view text) {
  const auto read = read_json_text<T>(text);
  return read ? "ok " + write_json(*read).dump() : read.error().message;
}

TEST(MapCodec, DefaultAndOwnRules) {
  using Plain = std::map<std::string, std::uint32_t>;
  const struct {
    const char* text;
    const char* plain;
    const char* bounded;
  } cases[] = {
      {R"({"b":2,"a":1})", R"(ok {"a":1,"b":2})", R"(ok {"a":1,"b":2})"},
      {R"({"a":1,"a":2})", R"(ok {"a":2})", "key given twice at line 1 column 10"},
      {R"({"a":1,"b":2,"c":3})", R"(ok {"a":1,"b":2,"c":3})", "more than two at line 1 column 19"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<Plain>(c.text), c.plain) << c.text;
    EXPECT_EQ(text_outcome<Bounded>(c.text), c.bounded) << c.text;
  }
  // A parsed value cannot repeat a key; the bound holds there too.
  EXPECT_EQ(read_json_value<Bounded>(Json::parse(R"({"a":1,"b":2,"c":3})")).error().message,
            "more than two");
  EXPECT_TRUE(read_json_value<Plain>(Json::parse(R"({"a":1,"b":2,"c":3})")));
}

}  // namespace map_codec_test
}  // namespace
}  // namespace tessaline::records
