// Lower-case hexadecimal: the one encoder with which digests and
// fingerprints are written, and the decoder of hexadecimal texts that may be
// upper, lower or mixed case (keys and signatures of signed envelopes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `length` characters, each 0-9 or a-f: digests (64) and the
// service's envelope signatures (128) as the device keeps them.
inline bool is_lower_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Appends two characters from "0123456789abcdef" per byte, high half first.
void hex_encode_lower(std::span<const std::uint8_t> bytes, std::string& text);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Even length, every character 0-9, a-f or A-F; otherwise nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tessaline
