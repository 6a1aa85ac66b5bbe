// UUID text: the parser accepts 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces or after "urn:uuid:", in either
// letter case; the formatter writes the lower-case hyphenated form.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::uuid {

using Bytes = std::array<std::uint8_t, 16>;

std::optional<Bytes> parse(std::string_view text);
inline bool is_uuid(std::string_view text) {
  return parse(text).has_value();
}
std::string format(const Bytes& bytes);

}  // namespace tessaline::uuid
