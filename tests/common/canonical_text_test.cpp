// The canonical compact writer on values outside its precondition: member
// names are written as they stand, so a name outside the key alphabet is
// refused instead of being copied raw into the text.
#include "common/canonical_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace tessaline::canonical_text {
namespace {
namespace canonical_text_test {

TEST(CanonicalText, WriterRefusesNamesOutsideTheKeyAlphabet) {
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"quote, which would end the name", "a\":1,\"b"},
      {"form feed", "a\fb"},
      {"backslash", "a\\b"},
      {"space", "a b"},
      {"non-ASCII", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json nested = Json::object();
    nested["outer"] = Json::object({{c.key, 1}});
    std::string out;
    EXPECT_FALSE(write_sorted_compact(Json::object({{c.key, 1}}), out));
    out.clear();
    EXPECT_FALSE(write_sorted_compact(nested, out));
  }
  std::string out;
  ASSERT_TRUE(write_sorted_compact(Json::object({{"b", 2}, {"A-z.0:_", 1}, {"", 0}}), out));
  EXPECT_EQ(out, R"({"":0,"A-z.0:_":1,"b":2})");
}

}  // namespace canonical_text_test
}  // namespace
}  // namespace tessaline::canonical_text
