#include "common/unicode_text.h"

#include <cstdint>

namespace tessaline::unicode_text {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at text[0]; 0 bytes when it is not a
// well-formed character of at most three bytes (no white space is longer).
std::size_t leading_character(std::string_view text, std::uint32_t& c) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  if (byte(0) < 0x80) {
    c = byte(0);
    return 1;
  }
  if ((byte(0) & 0xE0) == 0xC0 && text.size() >= 2 && (byte(1) & 0xC0) == 0x80) {
    c = (static_cast<std::uint32_t>(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if ((byte(0) & 0xF0) == 0xE0 && text.size() >= 3 && (byte(1) & 0xC0) == 0x80 &&
      (byte(2) & 0xC0) == 0x80) {
    c = (static_cast<std::uint32_t>(byte(0) & 0x0F) << 12) |
        (static_cast<std::uint32_t>(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return 3;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (true) {
    std::uint32_t c = 0;
    std::size_t n = leading_character(text, c);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last character (at most three bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::uint32_t c = 0;
    std::size_t n = leading_character(text.substr(start), c);
    if (n == 0 || start + n != text.size() || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tessaline::unicode_text
