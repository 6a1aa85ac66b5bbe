// The shell's argument readers on request text that is not UTF-8: a
// headless request line is bytes from standard input, and a reader's
// failure text must describe what it met instead of throwing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/shell/args.h"
#include "platform/shell/json_scan.h"

namespace tessaline::shell {
namespace {
namespace shell_args_test {

TEST(ShellArgs, NonUtf8StringsAreDescribedNotThrown) {
  const std::string element = "\"\xff\xfe\"";
  EXPECT_EQ(json_scan::describe_found(element), "string \"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(read_u8_sequence("[" + element + "]").error().message,
            "invalid type: string \"\xEF\xBF\xBD\xEF\xBF\xBD\", expected u8");
  const InvokePayload payload("{\"bytes\":[1," + element + "],\"text\":7}");
  EXPECT_EQ(read_bytes_arg(payload, "terminal_control", "bytes").error().message,
            "invalid args `bytes` for command `terminal_control`: invalid type: string "
            "\"\xEF\xBF\xBD\xEF\xBF\xBD\", expected u8");
}

TEST(ShellArgs, EscapedStringsDecodeAsTheReferenceReaderDoes) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("caf\u00e9 \u20ac")", "caf\xC3\xA9 \xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d")", std::nullopt},
      {R"("\ude00")", std::nullopt},
      {R"("\ud83d\u0041")", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {"\"\\n\xff\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = json_scan::decode_string(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, "invalid JSON string");
    }
  }
}

}  // namespace shell_args_test
}  // namespace
}  // namespace tessaline::shell
