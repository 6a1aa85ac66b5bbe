// The projection of extracted context text before it counts: the escaping
// of control characters and bidirectional marks (with the lossy UTF-8
// decoding in front of it) and the redaction summary record every projected
// item carries, with its reader and writers.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::context_redaction {

inline constexpr std::size_t kProjectionLimit = 1'048'576;
inline constexpr std::string_view kSourceMemoryBudget = "source_memory_budget";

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

}  // namespace tessaline::terminal::context_redaction
