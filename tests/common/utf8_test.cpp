// The one UTF-8 encoder, strict decoder, validator and lossy decoder.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "common/secret.h"

namespace tessaline {
namespace {
namespace utf8_test {

constexpr std::string_view R = kUtf8Replacement;

// The lossy text shows how many replacements a bad run gives. "\xE2\x82" is the start of a valid
// character and becomes one; in "\xE0\x80\xAF" the second byte cannot follow the first, so each of
// the three bytes becomes its own.
struct Case {
  std::string name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// One row per edge of RFC 3629 and of the maximal-subpart replacement.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii with nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"two bytes lowest", "\xC2\x80", true, "\xC2\x80"},
    {"two bytes highest", "\xDF\xBF", true, "\xDF\xBF"},
    {"three bytes lowest", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
    {"euro", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
    {"four bytes lowest", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"stray continuation", "a\x80z", false, "a" + std::string(R) + "z"},
    {"lone ff",
     "ab\xFF"
     "c",
     false, "ab" + std::string(R) + "c"},
    {"overlong two bytes", "\xC0\xAF", false, std::string(R) + std::string(R)},
    {"overlong c1 lead", "\xC1\xBF", false, std::string(R) + std::string(R)},
    {"overlong three bytes", "\xE0\x80\xAF", false,
     std::string(R) + std::string(R) + std::string(R)},
    {"overlong four bytes", "\xF0\x80\x80\xAF", false,
     std::string(R) + std::string(R) + std::string(R) + std::string(R)},
    {"encoded surrogate",
     "\xED\xA0\x80"
     "a",
     false, std::string(R) + std::string(R) + std::string(R) + "a"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false,
     std::string(R) + std::string(R) + std::string(R) + std::string(R)},
    {"f5 lead", "\xF5\x80", false, std::string(R) + std::string(R)},
    {"truncated three bytes at end", "\xE2\x82", false, std::string(R)},
    {"truncated four bytes then ascii",
     "\xF0\x9F\x98"
     "A",
     false, std::string(R) + "A"},
    {"truncated then new lead", "\xE2\x82\xE2\x82\xAC", false, std::string(R) + "\xE2\x82\xAC"},
    {"lead at end", "x\xC3", false, "x" + std::string(R)},
    {"ascii after two-byte lead", "\xC3(", false, std::string(R) + "("},
};

TEST(Utf8, ValidatorAndLossyDecoderTable) {
  for (const auto& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.name;
    // The appending form says whether it replaced, and works on any sink.
    SecretString secret("kept:");
    // The return value is true when something was replaced, the opposite of the row's valid flag.
    EXPECT_EQ(append_utf8_lossy(c.bytes, secret), !c.valid) << c.name;
    // The text already in the sink must survive, since the function appends and does not assign.
    EXPECT_EQ(secret.view(), "kept:" + c.lossy) << c.name;
  }
}

// A length of 0 stands for a refused sequence, so it can never be mistaken for a decoded
// character, not even for NUL.
TEST(Utf8, StrictDecoderLengthsAndValues) {
  struct Decoded {
    std::string bytes;
    std::size_t length;
    std::uint32_t code_point;
  };
  // The refused rows lie just past an edge: "\xE0\x9F\xBF" would spell U+07FF in three bytes where
  // two suffice, "\xED\xBF\xBF" the surrogate U+DFFF, and "\xF4\x90\x80\x80" U+110000. U+FFFD is
  // accepted as an ordinary character, so finding it is no sign of an error.
  const Decoded cases[] = {
      {"A", 1, 0x41},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t code_point = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, code_point), c.length) << c.bytes;
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << c.bytes;
    // The code point is checked only after a success; what a refusal leaves in it is not laid down
    // here.
    if (c.length != 0) {
      EXPECT_EQ(code_point, c.code_point) << c.bytes;
    }
  }
  // A sequence in the middle of a text is read at its index only.
  std::uint32_t code_point = 0;
  EXPECT_EQ(decode_utf8("ab\xE2\x82\xAC", 2, code_point), 3u);
  EXPECT_EQ(code_point, 0x20ACu);
}

// Characters above U+FFFF take two UTF-16 units, so "a" with U+1F600 gives 1 + 2 = 3. Malformed
// input yields no value at all rather than a count of its valid part.
TEST(Utf8, Utf16LengthCountsSupplementaryCharactersTwice) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);    // U+00E9, U+20AC
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);       // U+1F600
  EXPECT_EQ(utf16_length("\xED\xA0\x80"), std::nullopt);  // an encoded surrogate
  EXPECT_EQ(utf16_length("\xF0\x9F\x98"), std::nullopt);  // truncated
}

TEST(Utf8, EncoderRoundTripsEveryScalarValue) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and the strict decoder refuses their encoded form, so
    // including them would fail the round trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, cp);
    std::uint32_t decoded = 0;
    // The decoded length must cover the whole text, which also catches surplus bytes from the
    // encoder. ASSERT stops at the first bad value instead of reporting up to a million of them.
    ASSERT_EQ(decode_utf8(text, 0, decoded), text.size()) << cp;
    ASSERT_EQ(decoded, cp);
    ASSERT_TRUE(is_valid_utf8(text)) << cp;
  }
}

}  // namespace utf8_test
}  // namespace
}  // namespace tessaline
