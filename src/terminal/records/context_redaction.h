// The projection of extracted context text before it counts: the escaping
// of control characters and bidirectional marks (with the lossy UTF-8
// decoding in front of it) and its inverse, the redaction of one text
// (terminal control sequences and invisible characters stripped, secrets
// masked by six fixed patterns), the redaction of the string values of a
// parsed JSON value, and the redaction summary record every projected item
// carries, with its reader and writers. The projection of a whole context
// item, which reads its citation, is `context::project_redacted_source`.
//
// The redaction is heuristic and every summary says so: it masks the
// shapes it knows and nothing else.
//
// Failures are reason words ("source_memory_budget",
// "source_projection_invalid"), never sentences. Every buffer that held
// source text is wiped before it is released.
//
// Thread-safety: pure functions over their arguments, apart from the
// compiled patterns, which are built once under the one-time initialisation
// of a function-local static and only read afterwards; safe from any
// thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/regex.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::context_redaction {

inline constexpr std::size_t kProjectionLimit = 1'048'576;
inline constexpr std::size_t kDocumentNameLimit = 512;
inline constexpr std::size_t kGraphProjectionLimit = 65'536;
inline constexpr std::string_view kSourceMemoryBudget = "source_memory_budget";
inline constexpr std::string_view kSourceProjectionInvalid = "source_projection_invalid";
inline constexpr std::string_view kNoOutput = "no_output";
inline constexpr std::string_view kRedactionProfile = "varex-context-redaction-1";
inline constexpr std::string_view kRedactionCoverage = "heuristic_not_complete";
inline constexpr std::string_view kDocumentNameRemoved = "[file name removed]";

// The redaction summary every projected item carries. The reader checks
// shape and types only (five members, none null); whether a summary fits
// its text is the consumers' check (check_live_redaction_profile).
struct Redaction {
  std::string profile;
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  std::string projection_digest;
  std::string coverage;

  friend bool operator==(const Redaction&, const Redaction&) = default;
};

constexpr auto describe_record(records::RecordTag<Redaction>) {
  using records::field;
  using R = Redaction;
  return records::record<R>(
      "Redaction", field("profile", &R::profile), field("masked_spans", &R::masked_spans),
      field("removed_control_characters", &R::removed_control_characters),
      field("projection_digest", &R::projection_digest), field("coverage", &R::coverage));
}

Result<Redaction> deserialize_redaction(const Json& value);
Json serialize_redaction_to_value(const Redaction& redaction);
std::string serialize_redaction_json(const Redaction& redaction);

// Valid UTF-8 text with backslashes doubled and every C0 control, DEL, C1
// control and bidirectional mark written as "\u{xxxx}"; the error is the
// code "source_memory_budget" when the result would exceed 1,048,576 bytes
// (the partial output is wiped).
Result<SecretString> escape_context_control_characters(std::string_view text);

// The exact inverse of the escaping (an unescaped line feed, as the
// pinned-document form keeps it, is copied like any other character):
// "source_memory_budget" for an input above 1,048,576 bytes, before it is
// read; "source_projection_invalid" for a backslash that is not followed by
// a second backslash or by "u{", one to six hexadecimal digits naming a
// Unicode scalar value and "}".
Result<SecretString> unescape_context_projection(std::string_view escaped);

// The six masking patterns, compiled once for the life of the process, in
// the order they are applied: private-key armour lines (BEGIN label in
// group 1, END label in group 2), vendor tokens, JSON Web Tokens, bearer
// credentials, key-and-value secrets and URL credentials. `\b`, `\s` and
// `\w` are the Unicode classes (word: alphabetic, marks, decimal digits,
// connector punctuation, joiners; space: White_Space); matching is
// leftmost-first and non-overlapping.
inline constexpr std::size_t kRedactionPatternCount = 6;
const std::array<regex::Pattern, kRedactionPatternCount>& redaction_patterns();

// One text redacted: control sequences and invisible characters removed
// (each removed code point added to `removed_control_characters`), every
// private-key block and every match of the other five patterns masked (each
// added to `masked_spans`). The counters belong to the caller, so several
// calls can add up into one summary. "source_memory_budget" for a text above
// 1,048,576 bytes before or after any stage, and for a search that hit the
// engine's limits (a text the patterns could not finish is never passed as
// clean).
Result<SecretString> redact_captured_output(std::string_view text, std::uint64_t& masked_spans,
                                            std::uint64_t& removed_control_characters);

struct RedactedText {
  SecretString text;
  Redaction redaction;
};

// The text redacted with counters that start at 0, and the summary of that
// redaction; the text is taken as it is (not unescaped).
Result<RedactedText> redaction_summary(std::string_view text);

// The summary of a projection: the profile, the two counts, the digest of
// the projected text and the coverage.
Redaction describe_redaction(std::string_view projected, std::uint64_t masked_spans,
                             std::uint64_t removed_control_characters);

// Graph items are JSON: every string value is redacted in place, through
// arrays and object values at any depth; keys, numbers, booleans and nulls
// stay. The first failure is returned.
Result<void> redact_json_strings(Json& value, std::uint64_t& masked_spans,
                                 std::uint64_t& removed_control_characters);
// Overwrites every string value of `value` (at any depth) with zeros.
void zeroize_json_strings(Json& value);
// The value as canonical JSON of at most 65,536 bytes; any failure is
// "source_projection_invalid".
Result<SecretString> canonical_projection_text(const Json& value);

}  // namespace tessaline::terminal::context_redaction
