// UTF-8 encoding of one Unicode scalar value: the one encoder behind every
// reader that turns escapes (\uXXXX, \u{...}) or decoded legacy text into
// UTF-8. Header-only and stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

// Appends `cp` (at most 0x10FFFF; callers check surrogates) as 1 to 4 bytes,
// to a std::string or to a string of another allocator (a wiping one).
template <class String = std::string>
inline void append_utf8(String& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tessaline
