// The identifier rule: 1 to 128 bytes, each an ASCII letter or digit or one
// of "-", ".", "_" and ":". Workspace scope ids, organization client ids,
// owner ids, exclusion and fact names and the names inside signed policy
// records all follow it, so that what one module accepts another never
// refuses.
//
// Header-only pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaline {

inline constexpr std::size_t kMaxIdentifierBytes = 128;

inline bool is_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':';
}

inline bool is_terminal_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (const char c : text)
    if (!is_identifier_byte(c)) return false;
  return true;
}

}  // namespace tessaline
