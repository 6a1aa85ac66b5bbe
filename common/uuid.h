// UUID text: the parser accepts 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces or after "urn:uuid:", in either
// letter case; the formatter writes the lower-case hyphenated form, the
// canonical form that identifiers of signed and stored records must use.
// Random (version 4) UUIDs come from an injectable random source.
//
// Pure functions apart from the random source; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace tessaline::uuid {

using Bytes = std::array<std::uint8_t, 16>;

std::optional<Bytes> parse(std::string_view text);
// True when parse() would accept the text.
bool is_uuid(std::string_view text);
// True when the text is exactly what format() writes: 36 characters, the
// hyphenated form with lower-case digits (it parses and writes back
// unchanged).
bool is_canonical_uuid(std::string_view text);

std::string format(const Bytes& bytes);

// A version 4 UUID in the canonical form, its 122 random bits drawn from
// `random`; fails with the source's error.
Result<std::string> random_v4(RandomSource& random);

}  // namespace tessaline::uuid
