#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessaline {
namespace {
namespace base64_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Bytes random_bytes(std::size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The decoder the table-driven one replaced, kept as the reference: one
// character at a time, each classified by comparisons.
std::optional<Bytes> reference_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes bytes;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const int pad = last ? (text[at + 3] == '=') + (text[at + 2] == '=' && text[at + 3] == '=') : 0;
    std::uint32_t group = 0;
    for (int i = 0; i < 4 - pad; ++i) {
      const int v = value(text[at + i]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    group <<= 6 * pad;
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

TEST(Base64, DecodesTheStrictPaddedForm) {
  const struct {
    std::string_view text;
    std::optional<Bytes> expected;
  } cases[] = {
      // RFC 4648 test vectors.
      {"", Bytes{}},
      {"Zg==", bytes_of("f")},
      {"Zm8=", bytes_of("fo")},
      {"Zm9v", bytes_of("foo")},
      {"Zm9vYg==", bytes_of("foob")},
      {"Zm9vYmE=", bytes_of("fooba")},
      {"Zm9vYmFy", bytes_of("foobar")},
      // Both ends of the alphabet.
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"AAAA", Bytes{0, 0, 0}},
      {"////", Bytes{0xff, 0xff, 0xff}},
      // Length not a multiple of four, with or without padding.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9vYg===", std::nullopt},
      // Padding anywhere but at the end, or too much of it.
      {"Zg==Zm8=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm=v", std::nullopt},
      {"=m9v", std::nullopt},
      // Unused trailing bits must be zero.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm8=", bytes_of("fo")},
      // Characters of other alphabets, blanks and bytes beyond ASCII.
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {"Zm9 ", std::nullopt},
      {"Zm9\n", std::nullopt},
      {"Zm9\x80", std::nullopt},
      {"Zm9\xff", std::nullopt},
      {"Zm9vYmFy\0AAA"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.text;
    const auto decoded = base64_decode(text);
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << text;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected) << text;
    }
    EXPECT_EQ(decoded, reference_decode(text)) << text;
  }
}

// A character invalid in any position of any quantum fails the whole text.
TEST(Base64, EveryPositionIsChecked) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = base64_encode(data);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char bad : {'-', '_', '=', '.', '\0', '\x80'}) {
      std::string edited = text;
      edited[at] = bad;
      const auto decoded = base64_decode(edited);
      EXPECT_EQ(decoded, reference_decode(edited)) << at << " " << int(bad);
      // Only the last two positions may hold "=" (and then decode shorter).
      if (bad != '=' || at + 2 < text.size()) {
        EXPECT_FALSE(decoded) << at;
      }
    }
  }
}

// Long texts are decoded many characters a step: every byte value in every
// position of such a step, and of the characters after the last step, gets
// the reference's verdict, and every length decodes to its bytes.
TEST(Base64, LongTextsAgreeWithTheReferenceForEveryByteValue) {
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string text = base64_encode(data);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string edited = text;
      edited[at] = static_cast<char>(value);
      ASSERT_EQ(base64_decode(edited), reference_decode(edited)) << at << " " << value;
    }
  }
  std::mt19937 random(20261218);
  for (std::size_t size = 0; size < 400; ++size) {
    const Bytes bytes = random_bytes(size, random);
    const std::string encoded = base64_encode(bytes);
    ASSERT_EQ(base64_decode(encoded), bytes) << size;
    Bytes into(bytes.size());
    ASSERT_TRUE(base64_decode_to(encoded, into)) << size;
    EXPECT_EQ(into, bytes) << size;
  }
}

TEST(Base64, AgreesWithTheEncoderAndTheReferenceOnRandomInput) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    const Bytes data = random_bytes(random() % 200, random);
    const std::string text = base64_encode(data);
    ASSERT_EQ(base64_decode(text), data);
    // A random edit: one byte changed, dropped or added.
    std::string edited = text;
    const std::size_t at = edited.empty() ? 0 : random() % edited.size();
    switch (random() % 3) {
      case 0:
        if (!edited.empty()) edited[at] = static_cast<char>(random());
        break;
      case 1:
        if (!edited.empty()) edited.erase(at, 1);
        break;
      default:
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at),
                      static_cast<char>(random()));
    }
    ASSERT_EQ(base64_decode(edited), reference_decode(edited)) << edited;
  }
}

// Decoding into the caller's buffer agrees with the owning decoder, and
// only into a buffer of exactly the decoded length.
TEST(Base64, DecodesIntoTheCallersBufferOfTheDecodedLength) {
  std::mt19937 random(20261218);
  for (int round = 0; round < 2000; ++round) {
    const Bytes data = random_bytes(random() % 200, random);
    std::string text = base64_encode(data);
    if (round % 2 == 1 && !text.empty()) text[random() % text.size()] = static_cast<char>(random());
    const std::optional<Bytes> expected = base64_decode(text);
    const std::optional<std::size_t> length = base64_decoded_length(text);
    if (!length) {
      EXPECT_FALSE(expected) << text;
      continue;
    }
    Bytes out(*length, 0xee);
    EXPECT_EQ(base64_decode_to(text, out), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(out, *expected) << text;
    }
    Bytes longer(*length + 1);
    EXPECT_FALSE(base64_decode_to(text, longer)) << text;
  }
  EXPECT_EQ(base64_decoded_length("Zm8="), 2u);
  EXPECT_EQ(base64_decoded_length("Zm8"), std::nullopt);
  EXPECT_EQ(base64_decoded_length(""), 0u);
}

TEST(Base64, UrlSafeFormDecodesOnlyTheTextItsEncoderWrites) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 2000; ++round) {
    const Bytes data = random_bytes(random() % 80, random);
    const std::string text = base64url_encode(data);
    ASSERT_EQ(base64url_decode(text), data);
    // Any edit decodes only to bytes that encode back to the edited text.
    std::string edited = text;
    if (!edited.empty()) edited[random() % edited.size()] = static_cast<char>(random());
    if (const auto decoded = base64url_decode(edited)) {
      EXPECT_EQ(base64url_encode(*decoded), edited);
    }
  }
  const Bytes key(32, 0xFB);
  const std::string text = base64url_encode(key);  // 43 characters, "-" and "_" among them
  ASSERT_EQ(text.size(), 43u);
  EXPECT_FALSE(base64url_decode(text + "="));
  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_FALSE(base64url_decode(standard));
  EXPECT_FALSE(base64url_decode("A"));
  EXPECT_FALSE(base64url_decode("AB"));  // trailing bits not zero
  EXPECT_EQ(base64url_decode("AA"), Bytes{0});
}

TEST(Base64, UrlSafeDecodingTakesOnlyTheOneSpelling) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    const Bytes bytes = random_bytes(length, random);
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(base64url_decode(text), bytes) << length;
  }
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},      {"-_8", true},  {"AQ", true},    {"AR", false},  // unused bits set
      {"AQI", true},   {"AQJ", false}, {"A", false},    {"AQIDB", false},
      {"AQ==", false}, {"+/8", false}, {"AQ I", false}, {"AQ\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*base64url_decode("-_8"), (Bytes{0xfb, 0xff}));
}

}  // namespace base64_test
}  // namespace
}  // namespace tessaline
