/*
 * Scans UTF-8 text for white space and control characters and cuts it into pieces. The results are
 * views into the caller's bytes, so those bytes must outlive them. Malformed bytes are never taken
 * for white space: they stop a trim and stay inside a run.
 */
#include "common/unicode_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace tessaline::unicode_text {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at text[0]; 0 bytes when there is none or
// it is not well-formed.
std::size_t leading_character(std::string_view text, std::uint32_t& c) {
  return text.empty() ? 0 : decode_utf8(text, 0, c);
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // A C1 control takes two bytes, so 0xC2 alone decides nothing: C2 85 is one, while C2 A0, the
    // no-break space, is not.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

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

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    if (n != 0 && is_white_space(c)) return true;
    // A malformed byte is passed over singly, so the loop always advances.
    i += n == 0 ? 1 : n;
  }
  return false;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    if (n != 0 && is_white_space(c)) {
      // Nothing is pushed when two white-space characters touch or the text begins with one.
      if (i > start) runs.push_back(text.substr(start, i - start));
      i += n;
      start = i;
      continue;
    }
    i += n == 0 ? 1 : n;
  }
  if (i > start) runs.push_back(text.substr(start, i - start));
  return runs;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest is pushed even when empty, so the result has at least one piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tessaline::unicode_text
