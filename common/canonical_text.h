// The pieces every canonical JSON text is made of, shared by the canonical
// writer (messages, key-length rule), the canonical bytes of records and the
// policy library's record bytes, so that all of them write identical bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tessaline::canonical_text {

using Member = Json::object_t::value_type;

// The 66 key characters: 0-9, A-Z, a-z, "-", ".", ":" and "_".
bool is_key_byte(unsigned char byte);
bool is_key_alphabet(std::string_view key);

// Appends the JSON string form: quotes; \" \\ \b \t \n \f \r; other bytes
// below 0x20 as \u00xx (lower-case hex); everything else as its UTF-8 bytes.
// Returns false (leaving `out` partly written) when the text is not valid
// UTF-8, which no canonical text may carry.
bool append_string(std::string& out, std::string_view text);

// Whether the text is valid UTF-8 (RFC 3629).
bool is_utf8(std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Magnitude below 2^53, integer form only.
bool is_safe_integer(const Json& number);

// Pushes pointers to the object's members onto `scratch` and sorts that tail
// by key in unsigned byte order (a prefix first). Returns the tail's start.
std::size_t push_sorted_members(const Json& object, std::vector<const Member*>& scratch);

// Writes a value that already keeps the canonical limits: sorted members at
// every level, compact. Returns false only for a string that is not UTF-8.
bool write_sorted_compact(const Json& value, std::string& out);

}  // namespace tessaline::canonical_text
