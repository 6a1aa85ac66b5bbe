// The sentences of the record readers, built from their pieces: the
// descriptions of what was found ("integer `7`", "floating point `1.5`",
// "string \"x\"", "null", "sequence", "map"), the lists of expected names
// ("`a`", "`a` or `b`", "one of `a`, `b`, `c`") and the failure texts that
// combine them. Every reader of every shape builds its failures here, so a
// sentence exists once.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tessaline::records {

struct Content;

// Found descriptions.
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view text);
std::string found_bool(bool value);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
std::string describe_found(const Json& value);
std::string describe_found(const Content& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

std::string invalid_type_text(std::string_view found, std::string_view expecting);
std::string invalid_value_text(std::string_view found, std::string_view expecting);
std::string invalid_length_text(std::size_t length, std::string_view expecting);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// "... there are no fields" / "... there are no variants" for empty lists.
std::string unknown_field_text(std::string_view name, std::span<const std::string_view> names);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

// "struct Name with 3 elements", "1 element in sequence", ...
std::string with_elements(std::string_view expecting, std::size_t count);
std::string elements_in_sequence(std::size_t count);

// A double as the reference reader shows it: shortest round-trip digits,
// never an exponent, ".0" added to an integral value ("1.0", "1.5",
// "100000000000000000000.0", "-0.0"); "inf", "-inf", "NaN".
std::string float_text(double value);
// A text in double quotes with the reference reader's escapes.
std::string quoted_text(std::string_view text);

}  // namespace tessaline::records
