// Runbook records of the main library: the step address `Source` and the
// signed `runbook::Grant` (both the policy library's types, read here
// through src/records/policy_records.h), the dispatch context that binds a
// command journal to its runbook step (`RunbookContext`), and the two
// selections the runbook preparation and authorization read
// (`Selection`, `CompensationSelection`).
//
// Readers check JSON types and member names only; the runbook paths check
// the values (canonical UUIDs, limits, the exact source binding).
// Read with records::read_json_value / read_json_text, write with
// records::write_json or to_json; the array forms hold the members in
// declaration order.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/source.h"

namespace tessaline::terminal_runbook {

using Source = policy::Source;
namespace runbook = policy::runbook;

// The grant's digest: SHA-256 of the canonical text of its 37-member value,
// the same function the policy library verifies with; nothing when the
// grant has no canonical text (an integer beyond the safe range).
using policy::digest_runbook_grant;

struct RunbookContext {
  std::uint32_t schema_version = 0;  // 1
  std::string kind;                  // "terminal_runbook_dispatch_context"
  std::string proposal_id;
  std::string session_id;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;
  std::string authority_digest;
  std::string original_request_id;
  std::string original_request_digest;
  std::uint64_t original_issued_at = 0;
  std::string device_public_hex;

  friend bool operator==(const RunbookContext&, const RunbookContext&) = default;
};

constexpr auto describe_record(records::RecordTag<RunbookContext>) {
  using records::field;
  using R = RunbookContext;
  return records::record<R>("RunbookContext", field("schema_version", &R::schema_version),
                            field("kind", &R::kind), field("proposal_id", &R::proposal_id),
                            field("session_id", &R::session_id), field("source", &R::source),
                            field("source_state_digest", &R::source_state_digest),
                            field("conditions_digest", &R::conditions_digest),
                            field("authority_digest", &R::authority_digest),
                            field("original_request_id", &R::original_request_id),
                            field("original_request_digest", &R::original_request_digest),
                            field("original_issued_at", &R::original_issued_at),
                            field("device_public_hex", &R::device_public_hex));
}

// One runbook step command chosen for preparation or authorization.
struct Selection {
  Source source;
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  friend bool operator==(const Selection&, const Selection&) = default;
};

constexpr auto describe_record(records::RecordTag<Selection>) {
  using records::field;
  return records::record<Selection>("Selection", field("source", &Selection::source),
                                    field("proposal_id", &Selection::proposal_id),
                                    field("timeout_seconds", &Selection::timeout_seconds),
                                    field("output_limit_bytes", &Selection::output_limit_bytes));
}

// The earlier grant and receipt a compensation step refers to.
struct CompensationSelection {
  std::string grant_id;
  std::string receipt_digest;

  friend bool operator==(const CompensationSelection&, const CompensationSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<CompensationSelection>) {
  using records::field;
  return records::record<CompensationSelection>(
      "CompensationSelection", field("grant_id", &CompensationSelection::grant_id),
      field("receipt_digest", &CompensationSelection::receipt_digest));
}

inline Json to_json(const RunbookContext& context) {
  return records::write_json(context);
}
inline Json to_json(const Selection& selection) {
  return records::write_json(selection);
}
inline Json to_json(const CompensationSelection& selection) {
  return records::write_json(selection);
}

}  // namespace tessaline::terminal_runbook
