// Small checks that stand beside the record readers: list and flag checks
// used by the runbook reviews and by the proposal, batch and grant checks, a
// character check for endpoints, and the copy buffer of the source save.
// They return false (or none) instead of failing; callers say their own
// sentences.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/secret.h"

namespace tessaline::records {

// 1,048,576 zero bytes, wiped when released: a copy of a user's file passes
// through it.
SecretBytes new_copy_buffer();

// True when every dependency (a step identifier string) is in `completed`
// with flag true; an empty list gives true. A dependency that is not a
// string makes the check fail.
bool all_dependencies_complete(std::span<const Json> dependencies,
                               const std::map<std::string, bool>& completed);

// The first step whose "step_id" equals `step`'s as JSON values (a missing
// member counts as null on both sides), or null.
const Json* find_step_with_same_id(std::span<const Json> steps, const Json& step);

// The first step whose "step_id" is a string equal to `step_id`, or null.
const Json* find_step_by_id(std::span<const Json> steps, std::string_view step_id);

// The total number of elements of the steps' "command_digests" arrays; a
// step whose member is missing or not an array counts as unbounded, so the
// caller's limit refuses it.
std::size_t count_command_digests(std::span<const Json> steps);

// True when each named member is present and is the boolean false.
bool all_flags_false(const Json& object, std::span<const std::string_view> names);

// True when every text is 64 lower-case hexadecimal digits; empty gives true.
bool all_lowercase_sha256_hex(std::span<const std::string_view> texts);

// The list predicates of runbook manifests and condition reports. Each walks
// the items of one JSON array in order, stops at the first that fails and is
// true for an empty list. Texts compare byte for byte.
//
// Every item a string in `known`.
bool all_strings_known(std::span<const Json> items,
                       const std::set<std::string, std::less<>>& known);
// The steps evaluated so far, by step id: {effective procedure completion,
// blocked}. Only the first flag is read.
using StepFlags = std::map<std::string, std::pair<bool, bool>, std::less<>>;
// Every item a string naming a step whose first flag is set; an item that is
// not a string fails.
bool all_strings_listed(std::span<const Json> items, const StepFlags& steps);
// Every item an object whose member "status" is the string "met".
bool all_statuses_met(std::span<const Json> items);
// Every item a string of 64 lower-case hexadecimal digits.
bool all_lower_hex_digests(std::span<const Json> items);

// Some dependency (a step id string) that is not a key of `steps`, or whose
// entry's second flag (blocked) is set; an item that is not a string counts
// as blocked, so no malformed list passes for unblocked.
bool any_dependency_blocked(std::span<const Json> dependencies, const StepFlags& steps);

// Two texts of an entry: its first and second member (an approval's vote id
// and digest, a binding's pair).
using TextPair = std::pair<std::string_view, std::string_view>;
// Every entry equal, member by member in order, to some pair of `listed`;
// no entries give true.
bool all_pairs_listed(std::span<const TextPair> entries, std::span<const TextPair> listed);

// Every named member of the object absent, null, or a string of at most 512
// UTF-16 code units (a character above U+FFFF counts two). A value that is
// not an object fails.
bool optional_texts_within_512(std::span<const std::string_view> names, const Json& object);

// Some present text that keeps a character once white space (Unicode
// White_Space) is trimmed from both ends; none present gives false.
bool any_text_not_blank(std::span<const std::optional<std::string_view>> texts);

// Every text a UUID in its canonical form (uuid::is_canonical_uuid: the
// lower-case hyphenated text it writes back); no texts give true.
bool all_canonical_uuids(std::span<const std::string_view> texts);

// At least one label exactly "restricted"; no labels give false.
bool has_restricted_label(std::span<const std::string> labels);

// Every label exactly one of "public", "internal", "restricted" and
// "confidential" (case-sensitive); no labels give true.
bool all_known_labels(std::span<const std::string> labels);

// Each text lower than its successor in byte order (a prefix is lower), so
// the list is sorted and holds no repeat; zero or one text gives true.
bool is_strictly_ascending(std::span<const std::string> texts);

// True at the first white-space or ASCII control character (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000; U+0000..U+001F, U+007F). A byte that is not valid UTF-8
// is flagged too, since no endpoint may carry one.
bool contains_flagged_char(std::string_view text);

}  // namespace tessaline::records
