// Small Unicode text helpers over UTF-8 bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace tessaline::unicode_text {

// Removes leading and trailing characters with the Unicode White_Space
// property (ASCII tab to carriage return and space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that do
// not form such a character stop the trimming.
std::string_view trim_whitespace(std::string_view text);

}  // namespace tessaline::unicode_text
