// Runbook records of the main library: the step address `Source` and the
// signed `runbook::Grant` (both the policy library's types, read here
// through src/records/policy_records.h), the dispatch context that binds
// a command journal to its runbook step (`RunbookContext`) and the request
// for a runbook command grant that the device signs (`GrantRequest`). The runbook
// selections (`Selection`, `CompensationSelection`, ...) are in
// src/governed/runbook/selection.h.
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
#include <string_view>
#include <vector>

#include "common/json.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/grant.h"
#include "terminal-policy/src/records/source.h"

namespace tessaline::terminal_runbook {

using Source = policy::Source;
namespace runbook = policy::runbook;

// The grant's digest: SHA-256 of the canonical text of its 37-member value,
// the same function the policy library verifies with; nothing when the
// grant has no canonical text (an integer beyond the safe range).
using policy::digest_runbook_grant;

inline constexpr std::string_view kRunbookDispatchContextKind = "terminal_runbook_dispatch_context";

struct RunbookContext {
  std::uint32_t schema_version = 0;  // 1
  std::string kind;                  // kRunbookDispatchContextKind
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

inline constexpr std::string_view kGrantRequestKind = "terminal_runbook_grant_request";

// The request for the grant of one runbook step command: the reviewed
// proposal and authority, bound to the exact step source and its state and
// conditions. The device signs its canonical text.
//
// The members after `conditions_digest` are the held-back terms: taken
// from the same reviewed documents as the written ones, but never written
// into the record nor signed. They travel with the request to the checks of
// the grant that answers it, which compare the grant against them.
struct GrantRequest {
  std::uint32_t schema_version = 0;  // 1
  std::string kind;                  // kGrantRequestKind
  std::string tenant_id;
  std::string workspace_id;
  std::string request_id;
  std::string device_id;
  std::uint64_t issued_at = 0;
  std::string proposal_id;
  std::string review_digest;
  std::string authority_digest;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;

  std::string requester_id;
  std::string session_id;
  std::string command_digest;
  std::string target_binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string policy_revision_id;
  std::string policy_digest;
  std::uint64_t policy_generation = 0;
  std::string config_digest;
  std::string rules_digest;
  std::string registry_digest;
  std::uint64_t required_approvers = 0;
  // The current votes of the approval view, in its order.
  std::vector<policy::ApprovalReference> approvals;
  // The reviewed command as the target and limit check handed it on.
  terminal_runbook_authorization::ExecutionProfile execution;

  friend bool operator==(const GrantRequest&, const GrantRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<GrantRequest>) {
  using records::field;
  using R = GrantRequest;
  return records::record<R>(
      "GrantRequest", field("schema_version", &R::schema_version), field("kind", &R::kind),
      field("tenant_id", &R::tenant_id), field("workspace_id", &R::workspace_id),
      field("request_id", &R::request_id), field("device_id", &R::device_id),
      field("issued_at", &R::issued_at), field("proposal_id", &R::proposal_id),
      field("review_digest", &R::review_digest), field("authority_digest", &R::authority_digest),
      field("source", &R::source), field("source_state_digest", &R::source_state_digest),
      field("conditions_digest", &R::conditions_digest));
}

// The 13 written members in declaration order, `source` as the step
// source's own nine-member object; it never fails.
inline Json write_grant_request(const GrantRequest& request) {
  return records::write_json(request);
}

}  // namespace tessaline::terminal_runbook
