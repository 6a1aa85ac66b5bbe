// The value rules of the runbook records received from the hosted API:
// identifier, digest, display text, text length, safe integer and exact
// object shape, the bounded digests of canonical JSON, and the small
// refusal helpers. Every rule that fails a Result fails it with the one
// conditions sentence of runbook preparation, whatever differed, so that a
// refusal never says which member the service changed.
//
// A canonical runbook UUID is uuid::is_canonical_uuid (common/uuid.h), and
// the identifier rule is is_terminal_identifier (common/identifier.h); the
// predicates here only add the JSON type test.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook {

inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
// 2^53: times and counters "below 2^53" are below this.
inline constexpr std::uint64_t kSafeIntegerBound = kMaxSafeInteger + 1;

// A string of at most `maximum` UTF-16 code units (a character above U+FFFF
// counts two).
bool string_within_utf16_units(const Json& value, std::size_t maximum);
// A display text: a non-empty string of at most 512 UTF-16 code units with
// no character below U+0020 and no U+007F.
bool string_within_chars(const Json& value);
// A string that is_terminal_identifier accepts.
bool is_runbook_identifier(const Json& value);
// A string of exactly 64 characters from 0-9 and a-f.
bool is_sha256_hex(const Json& value);
// A string that uuid::is_canonical_uuid accepts.
bool is_canonical_uuid_value(const Json& value);
// Every item a string and no two equal; an empty list qualifies.
bool all_distinct(std::span<const Json> items);

// An object with exactly these members (as many as names, each present):
// the one exact-member test, which other families answer with their own
// sentence.
bool has_exactly_members(const Json& value, std::initializer_list<std::string_view> names);
// The same test failing with the conditions sentence.
Result<void> all_keys_present(const Json& value, std::initializer_list<std::string_view> names);
// The items of an array of `minimum` to `maximum` items.
Result<std::span<const Json>> manifest_conditions_error(const Json& value, std::size_t minimum,
                                                        std::size_t maximum);
Result<void> runbook_conditions_error(bool condition);
// A non-negative JSON integer of at most 2^53 - 1.
Result<std::uint64_t> read_safe_integer(const Json& value);
// The same test without a sentence.
bool is_safe_integer(const Json& value);
// A JSON integer (never a number with a fraction or exponent) from
// `minimum` to `maximum`.
bool is_integer_in(const Json& value, std::uint64_t minimum, std::uint64_t maximum);

// The items of an array; none for any other value.
std::span<const Json> items_of(const Json& value);

// The member, or null when the value is no object or lacks it.
const Json& member_or_null(const Json& object, std::string_view name);

// SHA-256 in lower-case hex of the value's canonical JSON written within
// `bound` bytes; the canonical writer's sentence when it cannot be written.
Result<std::string> bounded_canonical_sha256(const Json& value, std::uint64_t bound);
// The same under 131,072 bytes: authorization records and votes.
Result<std::string> canonical_sha256_128k(const Json& value);

}  // namespace tessaline::terminal_runbook
