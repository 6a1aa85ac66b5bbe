// The identifier rule every module shares: 1 to 128 bytes of ASCII letters,
// digits, "-", ".", "_" and ":".
#include "common/identifier.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {
namespace identifier_test {

TEST(IdentifierRule, LengthAndAlphabet) {
  struct Case {
    std::string text;
    bool identifier;
  };
  // 128 and 129 characters sit on either side of the length limit. The row with a NUL gives its
  // length explicitly; built from the literal alone it would stop at "a" and pass for the wrong
  // reason.
  const Case cases[] = {
      {"a", true},
      {"Client-1.v2:a_b", true},
      {"tenant:eu-west.1", true},
      {"0123456789", true},
      {"org:eu.prod_1-a", true},
      {".", true},
      {"..", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a+b", false},
      {"a@b", false},
      {"a\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a~b", false},
      {"a%41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_identifier(c.text), c.identifier) << c.text;
}

TEST(IdentifierRule, EveryByteOfTheAlphabetAndNoOther) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._:";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // The search does not see the string's terminator, so byte 0 is expected to be refused.
    const bool expected = alphabet.find(c) != std::string::npos;
    EXPECT_EQ(is_identifier_byte(c), expected) << byte;
    EXPECT_EQ(is_terminal_identifier(std::string(1, c)), expected) << byte;
  }
}

}  // namespace identifier_test
}  // namespace
}  // namespace tessaline
