#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/records/record_reader.h"

namespace tessaline::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The compact fast path and the general path must agree on every text: the
// same bytes when accepted, a failure when not.
TEST(RecordingSearchByteLists, CompactAndGeneralFormsAgree) {
  const struct {
    const char* text;
    std::optional<Bytes> expected;
  } cases[] = {
      {"[]", Bytes{}},
      {"[0]", Bytes{0}},
      {"[0,255,7,10,99,100]", Bytes{0, 255, 7, 10, 99, 100}},
      {"[1, 2]", Bytes{1, 2}},
      {" [ 3 ,4 ] ", Bytes{3, 4}},
      {"[256]", std::nullopt},
      {"[1000]", std::nullopt},
      {"[01]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1,2]x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json_text<Bytes>(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  // The failure text is the general path's, with its position.
  const auto result = read_json_text<Bytes>("[1,256]");
  ASSERT_FALSE(result);
  const std::string refused = result.error().message;
  EXPECT_NE(refused.find("u8"), std::string::npos) << refused;
  EXPECT_NE(refused.find("column"), std::string::npos) << refused;
}

}  // namespace
}  // namespace tessaline::records
