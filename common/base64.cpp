#include "common/base64.h"

#include <array>

namespace tessaline {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The one encoder of both forms; returns the characters written.
std::size_t encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad, char* out) {
  char* at_out = out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (bytes[at] << 16) | (bytes[at + 1] << 8) | bytes[at + 2];
    *at_out++ = alphabet[(group >> 18) & 63];
    *at_out++ = alphabet[(group >> 12) & 63];
    *at_out++ = alphabet[(group >> 6) & 63];
    *at_out++ = alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t group = bytes[at] << 16;
    if (rest == 2) group |= bytes[at + 1] << 8;
    *at_out++ = alphabet[(group >> 18) & 63];
    *at_out++ = alphabet[(group >> 12) & 63];
    if (rest == 2) {
      *at_out++ = alphabet[(group >> 6) & 63];
    } else if (pad) {
      *at_out++ = '=';
    }
    if (pad) *at_out++ = '=';
  }
  return static_cast<std::size_t>(at_out - out);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  text.resize(encode(bytes, kStandard, true, text.data()));
  return text;
}

void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  (void)encode(bytes, kUrlSafe, false, out);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64url_length(bytes.size()), '\0');
  base64url_encode_to(bytes, text.data());
  return text;
}

namespace {

// The value of each standard-alphabet character, kInvalid for every other
// byte ("=" among them: padding is read apart). One lookup per character and
// no branch per quantum: validity is gathered in one accumulator and tested
// once, since an index is tens of thousands of quanta long.
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t value = 0; value < 64; ++value)
    table[static_cast<unsigned char>(kStandard[value])] = value;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint32_t quantum(const char* text, std::uint8_t& invalid) {
  const std::uint8_t a = kDecode[static_cast<unsigned char>(text[0])];
  const std::uint8_t b = kDecode[static_cast<unsigned char>(text[1])];
  const std::uint8_t c = kDecode[static_cast<unsigned char>(text[2])];
  const std::uint8_t d = kDecode[static_cast<unsigned char>(text[3])];
  invalid |= a | b | c | d;
  return (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
}

}  // namespace

namespace {

// The "=" characters that end a text of a whole number of quanta.
std::size_t padding_of(std::string_view text) {
  const char* last = text.data() + text.size() - 4;
  return last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
}

}  // namespace

std::optional<std::size_t> base64_decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  // The last quantum may end in "=" or "==", and only it.
  const std::size_t padding = padding_of(text);
  const std::size_t full = text.size() / 4 - (padding != 0);
  return full * 3 + (padding == 0 ? 0 : 3 - padding);
}

bool base64_decode_to(std::string_view text, std::span<std::uint8_t> bytes) {
  if (base64_decoded_length(text) != bytes.size()) return false;
  if (text.empty()) return true;
  const std::size_t padding = padding_of(text);
  const std::size_t full = text.size() / 4 - (padding != 0);
  std::uint8_t invalid = 0;
  std::uint8_t* out = bytes.data();
  const char* at = text.data();
  for (std::size_t i = 0; i < full; ++i, at += 4, out += 3) {
    const std::uint32_t group = quantum(at, invalid);
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  if (padding != 0) {
    // The padding characters stand for zero bits; the bits they leave
    // unused must be zero as well.
    const char rest[4] = {at[0], at[1], padding == 2 ? 'A' : at[2], 'A'};
    const std::uint32_t group = quantum(rest, invalid);
    if ((group & (padding == 2 ? 0xFFFFu : 0xFFu)) != 0) return false;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    if (padding == 1) out[1] = static_cast<std::uint8_t>(group >> 8);
  }
  return (invalid & kInvalid) == 0;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::optional<std::size_t> length = base64_decoded_length(text);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> bytes(*length);
  if (!base64_decode_to(text, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const char* found = std::char_traits<char>::find(kUrlSafe, 64, c);
    if (found == nullptr) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(found - kUrlSafe);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  // Leftover bits stand for nothing; a text that sets them has a second
  // spelling of the same bytes and is refused.
  if (group != 0) return std::nullopt;
  return bytes;
}

}  // namespace tessaline
