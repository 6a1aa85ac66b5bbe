// Runbook records of the main library: the step address `Source` and the
// signed `runbook::Grant` (both the policy library's types, read here
// through src/records/policy_records.h) and the dispatch context that binds
// a command journal to its runbook step (`RunbookContext`). The runbook
// selections (`Selection`, `CompensationSelection`, ...) are in
// src/terminal_runbook/selection.h.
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
#include "src/terminal_runbook/selection.h"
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

inline Json to_json(const RunbookContext& context) {
  return records::write_json(context);
}

}  // namespace tessaline::terminal_runbook
