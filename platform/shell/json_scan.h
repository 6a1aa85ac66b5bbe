// A validating JSON scanner over text that finds members and value spans
// without building a value tree: the shell keeps each call's arguments as
// text and lets every argument reader take only its own member, so a large
// byte array is never turned into a tree of numbers.
//
// Pure functions over their inputs; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::shell::json_scan {

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr std::size_t kMaxDepth = 512;

// The reasons a text is refused beside "invalid JSON at byte N": the text
// ends inside a value, nests deeper than kMaxDepth, or (check_document)
// holds bytes that are not UTF-8.
inline constexpr std::string_view kTruncated = "truncated";
inline constexpr std::string_view kTooDeep = "nesting too deep";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
// The reasons a grammatical UTF-8 text is still no value (read_value).
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kLoneSurrogate = "lone surrogate";

std::size_t skip_whitespace(std::string_view text, std::size_t pos);

// The end (one past the last byte) of the JSON value starting at pos, after
// checking its grammar; leading white space is skipped.
Result<std::size_t> skip_value(std::string_view text, std::size_t pos);

// True when the whole text is exactly one JSON value with only white space
// around it.
bool is_single_value(std::string_view text);

// The same check with the reason of a refusal.
Result<void> check_grammar(std::string_view text);

// check_grammar, and every string's bytes checked to be UTF-8.
Result<void> check_document(std::string_view text);

// The value text of the member named `key` of the object `object_text`
// (the last one when a name repeats), nothing when the object has no such
// member, or an error when object_text is not a JSON object.
Result<std::optional<std::string_view>> find_member(std::string_view object_text,
                                                    std::string_view key);

// find_member's text of `key`, or nothing when the object has no such
// member or the text is no object: for a reader that takes any failure as
// "not this form".
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

// What a call answered in place reads without building anything: texts that
// a decoder would hand back byte for byte, and numbers every reader reads
// alike. Each says nothing (rather than failing) about any other text, which
// the general readers then take with their own failures.
//
// The contents of a string value with nothing to decode: printable ASCII
// without a backslash.
std::optional<std::string_view> plain_string(std::string_view value_text);
// A value written as decimal digits alone that fits 64 bits.
std::optional<std::uint64_t> plain_unsigned(std::string_view value_text);
// The values of an object whose members are exactly `keys`, each once under
// a plain name, in any order: `values[i]` is the text of `keys[i]`. False
// for anything else (a missing, repeated or further member, a name with an
// escape, not an object), with `values` then unspecified.
bool exact_members(std::string_view object_text, std::span<const std::string_view> keys,
                   std::span<std::string_view> values);

// The whole text as one JSON value (white space around it allowed), built in
// time linear in its size also for objects of many members: the same tree
// as Json::parse gives. A refusal says why: check_document's reasons,
// kNumberOutOfRange or kLoneSurrogate.
Result<Json> read_value(std::string_view text);

// read_value, failing with "invalid JSON value" whatever the reason.
Result<Json> parse_value(std::string_view text);

// The text of a JSON string value (quotes included) decoded to UTF-8; a
// string that is not valid UTF-8, raw or through a lone surrogate escape,
// fails with "invalid JSON string".
Result<std::string> decode_string(std::string_view string_text);

// How the reader's failure texts name a value that was met: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence" or "map".
std::string describe_found(std::string_view value_text);

}  // namespace tessaline::shell::json_scan
