// The canonical JSON writer: one exact text for a JSON value (compact,
// members sorted by key in byte order, keys of 1 to 128 characters from a
// closed alphabet, safe integers only, at most 32 levels), or the sentence
// that says why the value cannot be written. Journals, signing texts and
// stored records are written with it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_identity {

inline constexpr std::uint64_t kCanonicalMaxBound = 8'388'608;

// Writes `value` standing at `depth`. Failures, first found wins:
// "Canonical depth exceeded.", "Canonical numbers must be safe integers.",
// "Invalid canonical key.", "Invalid canonical value.".
Result<std::string> canonical_json_write(const Json& value, std::uint32_t depth);

// The entry point for the rest of the system: "Canonical bound invalid."
// for a bound of 0 or above 8,388,608 (before writing), the writer's
// failures, then "Canonical value exceeds limit." for a text longer than
// the bound. A text of exactly the bound is accepted.
Result<std::string> canonical_json_bounded(const Json& value, std::uint64_t bound);

}  // namespace tessaline::terminal_identity
