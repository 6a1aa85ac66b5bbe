// Signed envelopes and record digests of the policy library: the value
// limits of canonical bytes, the canonical bytes and digest of any JSON
// value, and the identifier predicates the verifications share. The
// envelope verifier itself joins this module with the signed records.
//
// Everything here is a pure function of its arguments: no state, no I/O,
// no lock; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tessaline::policy {

// Depth at most 32 (root 0), integers only within ±(2^53-1), object keys of
// the 66-character alphabet (empty allowed, no length limit). Arrays left to
// right, objects in insertion order (key, then value); the first broken rule
// ends the walk.
bool json_value_within_limits(const Json& value, std::uint32_t depth);

// The canonical bytes of a value that keeps the limits: members sorted by
// key in byte order at every level, compact text. Nothing otherwise.
std::optional<std::string> canonical_value_bytes(const Json& value);

// SHA-256 of canonical_value_bytes in lower-case hex, or nothing.
std::optional<std::string> digest_json_value(const Json& value);

// Exactly 36 bytes, "-" at 8, 13, 18, 23, the rest 0-9 and a-f.
bool is_lowercase_uuid(std::string_view text);

// Exactly 64 bytes of 0-9 and a-f.
bool is_hex_digest_64(std::string_view text);

}  // namespace tessaline::policy
