// Reading rules of both forms on the three input shapes, checked against
// the reference texts (tests/records/fixtures/serde_errors.txt).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/records/record_reader.h"
#include "tests/records/mirrored_records.h"
#include "tests/support/process.h"

namespace tessaline::records {
namespace {
namespace reading_rules_test {

using mirror::Configuration;

TEST(ReadingRules, SmokeTextAndValue) {
  auto bad = read_json_text<Configuration>(R"([true,false,"i",null,"c","u",1])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "trailing characters at line 1 column 30");
  auto comma = read_json_text<Configuration>(R"([true,false,"i",null,"c","u",])");
  EXPECT_EQ(comma.error().message, "trailing comma at line 1 column 30");
  auto longer = read_json_value<Configuration>(Json::parse(R"([true,false,"i",null,"c","u",1])"));
  EXPECT_EQ(longer.error().message, "invalid length 7, expected fewer elements in array");
  auto ok = read_json_text<Configuration>(R"({"f":"x","e":"y","c":"z","b":true,"a":false})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->f, "x");
  EXPECT_FALSE(ok->d);
  EXPECT_EQ(write_json(*ok).dump(), R"({"a":false,"b":true,"c":"z","d":null,"e":"y","f":"x"})");
}

// Nesting is limited to 127 levels wherever a value is built (records, any
// JSON, buffered content); a skipped member is walked without recursion, so
// any depth costs no stack.
TEST(ReadingRules, NestingLimitAndDeepSkippedValues) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json_text<Json>(nested(127)));
  EXPECT_EQ(read_json_text<Json>(nested(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_json_text<Json>(std::string(1000000, '[')).error().message,
            "recursion limit exceeded at line 1 column 128");

  // Tagged bodies are buffered with the same limit.
  const std::string deep_body =
      R"({"kind":"personal_ai","terminal_id":"t","action":{"kind":"restore","configuration":)" +
      nested(200) + "}}";
  EXPECT_EQ(read_json_text<mirror::ContextAction>(deep_body).error().message,
            "recursion limit exceeded at line 1 column 209");

  const std::string skipped =
      R"({"url":"u","method":"m","headers":[],"extra":)" + nested(200000) + "}";
  auto request = read_json_text<mirror::DesktopApiRequest>(skipped);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(read_json_text<mirror::DesktopApiRequest>(
                R"({"url":"u","method":"m","headers":[],"extra":)" + std::string(200000, '[') + "}")
                .error()
                .message,
            "expected value at line 1 column 200046");
}

TEST(ReadingRules, InvalidUtf8IsAFailureNotACrash) {
  EXPECT_EQ(read_json_text<std::string>("\"ab\xC3\x28\"").error().message,
            "invalid unicode code point at line 1 column 6");
  EXPECT_EQ(read_json_text<std::string>("\"\xED\xA0\x80\"").error().message,
            "invalid unicode code point at line 1 column 5");  // an encoded surrogate
  EXPECT_EQ(read_json_text<Json>("\xFF").error().message, "expected value at line 1 column 1");
  // A skipped member is not decoded, as the reference reader does not.
  EXPECT_TRUE(read_json_text<mirror::DesktopApiRequest>(
      "{\"url\":\"u\",\"method\":\"m\",\"headers\":[],\"x\":\"\xFF\"}"));
  // Failures quote the text with escapes; invalid bytes never reach them.
  EXPECT_EQ(read_json_text<bool>(R"("a\u0000\u007f\n")").error().message,
            "invalid type: string \"a\\0\\u{7f}\\n\", expected a boolean at line 1 column 17");
}

// Strings are scanned eight bytes a step: a quote, an escape, a control
// character or a non-ASCII byte at any offset of a word is met where it
// stands, with the failure (and its column) a byte-at-a-time scan gives.
TEST(ReadingRules, StringsReadTheSameWhereverTheirSpecialBytesFall) {
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string body(length, 'a');
      const std::string column = std::to_string(at + 2);
      body[at] = '\x01';
      EXPECT_EQ(read_json_text<std::string>("\"" + body + "\"").error().message,
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column " +
                    column)
          << length << " " << at;
      body[at] = '\xFF';
      EXPECT_EQ(read_json_text<std::string>("\"" + body + "\"").error().message,
                "invalid unicode code point at line 1 column " + std::to_string(length + 2))
          << length << " " << at;
      std::string accented = body;
      accented.replace(at, 1, "\xC3\xA9");
      EXPECT_EQ(read_json_text<std::string>("\"" + accented + "\"").value(), accented)
          << length << " " << at;
      std::string escaped = body;
      escaped.replace(at, 1, "\\n");
      std::string decoded = body;
      decoded[at] = '\n';
      EXPECT_EQ(read_json_text<std::string>("\"" + escaped + "\"").value(), decoded)
          << length << " " << at;
      std::string early = body;
      early[at] = '"';
      EXPECT_EQ(read_json_text<Json>("[\"" + early + "\"]").error().message.substr(0, 20),
                "expected `,` or `]` ")
          << length << " " << at;
    }
    EXPECT_EQ(read_json_text<std::string>("\"" + std::string(length, 'a') + "\"").value(),
              std::string(length, 'a'));
    EXPECT_EQ(read_json_text<std::string>("\"" + std::string(length, 'a')).error().message,
              "EOF while parsing a string at line 1 column " + std::to_string(length + 1));
  }
}

// The canonical tool reads with our tokenizer: its failures are the reading
// rules' sentences, never the value model's parser texts.
TEST(ReadingRules, CanonicalToolReportsReaderSentences) {
  const std::string tool = test_support::binary_path("tools/canonical");
  struct ToolCase {
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<ToolCase> cases = {
      {R"({"b":1,"a":[true,null]})", 0, "{\"a\":[true,null],\"b\":1}\n", ""},
      {"[1,2,]", 1, "", "trailing comma at line 1 column 6\n"},
      {"{\"a\":1}\n x", 1, "", "trailing characters at line 2 column 2\n"},
      {"", 1, "", "EOF while parsing a value at line 1 column 0\n"},
      {std::string(200, '['), 1, "", "recursion limit exceeded at line 1 column 128\n"},
  };
  for (const auto& c : cases) {
    const auto result = test_support::run_program({tool}, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.input.substr(0, 40);
    EXPECT_EQ(result.out, c.out) << c.input.substr(0, 40);
    EXPECT_EQ(result.err, c.err) << c.input.substr(0, 40);
  }
}

}  // namespace reading_rules_test
}  // namespace
}  // namespace tessaline::records
