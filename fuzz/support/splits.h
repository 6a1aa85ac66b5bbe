// The splits an incremental reader's input is fed in, for the check that
// every split reads the same: the whole input at once, one byte at a time,
// and pieces of seeded lengths (1 to 64 bytes) that a seed byte of the input
// picks; and the head of a reply written as text ahead of its body.
//
// Header-only, stateless; built both with libc++ (fuzzing) and libstdc++
// (corpus replay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::fuzz {

// `text` in pieces: whole (kind 0), byte by byte (kind 1), or seeded
// lengths (any other kind, the seed).
inline std::vector<std::string_view> split_pieces(std::string_view text, std::uint32_t kind) {
  std::vector<std::string_view> pieces;
  if (kind == 0) {
    pieces.push_back(text);
    return pieces;
  }
  std::uint32_t state = kind * 2'654'435'761u + 1;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (kind != 1) {
      state = state * 1'103'515'245u + 12'345u;
      length = 1 + (state >> 16) % 64;
    }
    pieces.push_back(text.substr(at, length));
    at += pieces.back().size();
  }
  return pieces;
}

// The splits every incremental target compares: whole, bytes, seeded.
inline std::vector<std::uint32_t> split_kinds(std::uint8_t seed) {
  return {0, 1, 2u + seed};
}

// A reply's head as text: a status line of digits, then "name: value"
// lines, then an empty line; the body follows it. A first line that is no
// number gives status 200; input without the empty line is all head.
struct TextHead {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};

inline TextHead read_text_head(std::string_view text) {
  TextHead head;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) {
      head.body = text;
      break;
    }
    if (first) {
      first = false;
      if (line.size() <= 3 && line.find_first_not_of("0123456789") == std::string_view::npos) {
        head.status = std::stoi(std::string(line));
        continue;
      }
    }
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

}  // namespace tessaline::fuzz
