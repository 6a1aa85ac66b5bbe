// The local AI audit record: one JSON file per reviewed local analysis
// request, which the audit store writes and reads back to tell begun,
// finished and abandoned requests apart. Read strictly (the nine members
// exactly, object or array form, nothing but blanks after the value); the
// store checks the strings' contents afterwards.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::local_ai_audit {

enum class Outcome : std::uint8_t { reviewed, begun, validated, cancelled, failed, abandoned };

constexpr auto describe_enum(records::EnumTag<Outcome>) {
  return records::vocabulary<Outcome>(
      "Outcome", {"reviewed", "begun", "validated", "cancelled", "failed", "abandoned"});
}

struct Record {
  std::uint8_t schema_version = 1;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string scope_digest;
  std::string payload_digest;
  std::string wire_digest;
  Outcome outcome = Outcome::reviewed;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

constexpr auto describe_record(records::RecordTag<Record>) {
  using records::field;
  return records::record<Record>(
      "Record", field("schema_version", &Record::schema_version),
      field("review_id", &Record::review_id), field("generation", &Record::generation),
      field("scope_digest", &Record::scope_digest),
      field("payload_digest", &Record::payload_digest), field("wire_digest", &Record::wire_digest),
      field("outcome", &Record::outcome), field("created_at", &Record::created_at),
      field("updated_at", &Record::updated_at));
}

// "reviewed" and "begun" may still change; the other four are final.
constexpr bool outcome_is_open(Outcome outcome) {
  return outcome == Outcome::reviewed || outcome == Outcome::begun;
}

// One record file's whole text; the reader's own error text on failure.
Result<Record> read_local_ai_audit_record(std::string_view text);

// The compact JSON the store writes, members in declaration order.
std::string write_local_ai_audit_record(const Record& record);

}  // namespace tessaline::terminal::local_ai_audit
