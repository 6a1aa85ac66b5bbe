// Canonical bytes and digests of records: the compact, key-sorted text of a
// record's JSON value (exactly the canonical writer's bytes wherever both
// accept the value) and its SHA-256 in lower-case hex. No messages: a value
// that breaks a limit has no bytes and no digest, and each caller says its
// own sentence.
//
// Record families add their per-record operations beside their writers and
// build them on canonical_bytes_of / canonical_digest_of below.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/json.h"

namespace tessaline::records {

using tessaline::hex_encode_lower;

std::optional<std::string> canonical_bytes_value(const Json& value);
std::optional<std::string> canonical_digest_value(const Json& value);

// A text's bytes are its JSON string form, quotes included.
std::optional<std::string> canonical_digest_text(std::string_view text);
// An object of text members with sorted keys; a key outside the key
// alphabet leaves the map without a digest.
std::optional<std::string> canonical_digest_string_map(
    const std::map<std::string, std::string>& map);

// The per-record hook: any record type with a `to_json(const Record&)`
// writer found by argument-dependent lookup.
template <class Record>
std::optional<std::string> canonical_bytes_of(const Record& record) {
  return canonical_bytes_value(to_json(record));
}

template <class Record>
std::optional<std::string> canonical_digest_of(const Record& record) {
  return canonical_digest_value(to_json(record));
}

}  // namespace tessaline::records
