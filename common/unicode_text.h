// Small Unicode text helpers over UTF-8 bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tessaline::unicode_text {

// Removes leading and trailing characters with the Unicode White_Space
// property (ASCII tab to carriage return and space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that do
// not form such a character stop the trimming.
std::string_view trim_whitespace(std::string_view text);

// True when the text holds a C0 control (below U+0020), DEL or a C1 control
// (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8): the characters no
// label or name shown to a user may carry.
bool has_control_character(std::string_view text);

// True when the text holds a character with the White_Space property (the
// set trim_whitespace removes).
bool has_white_space(std::string_view text);

// The runs of characters between runs of White_Space characters, none of
// them empty ("  a \u3000b " gives "a" and "b"). Bytes that are not
// well-formed UTF-8 count as part of a run.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces between separators, empty pieces kept ("a//b" gives three).
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace tessaline::unicode_text
