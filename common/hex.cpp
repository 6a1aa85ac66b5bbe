/*
 * Converts bytes to lower-case hexadecimal and back; the string-returning encoder delegates to the
 * appending one, so both share one digit table.
 */
#include "common/hex.h"

namespace tessaline {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void hex_encode_lower(std::span<const std::uint8_t> bytes, std::string& text) {
  // Text already present is kept: "ab" plus byte 0x3f starts writing at 2 and gives "ab3f".
  const std::size_t start = text.size();
  text.resize(start + bytes.size() * 2);
  char* out = text.data() + start;
  for (std::uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0f];
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string text;
  hex_encode_lower(bytes, text);
  return text;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    // Must precede the shift, since -1 marks a bad digit; "4g" yields nothing.
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace tessaline
