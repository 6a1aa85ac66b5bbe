// The signed grants that authorise one governed terminal command:
// command::Grant (34 shared fields, then an optional batch context) and
// runbook::Grant (the same 34, then the runbook step `source`, the source
// state digest and the conditions digest). Types only; the boundary checks
// kind, scope, identities, digests and window.
//
// Field order (array form, writer order): the 34 fields of
// TESSALINE_GRANT_SHARED_FIELDS, then the record's own. The command writer
// leaves `batch` out when none; the runbook writer writes all 37 members.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/payload_reader.h"
#include "terminal-policy/src/records/approval.h"
#include "terminal-policy/src/records/batch_context.h"
#include "terminal-policy/src/records/source.h"

// X(type, name) for each shared field, in declaration order.
#define TESSALINE_GRANT_SHARED_FIELDS(X)                            \
  X(std::uint32_t, schema_version)                                  \
  X(std::string, kind)                                              \
  X(std::string, tenant_id)                                         \
  X(std::string, workspace_id)                                      \
  X(std::string, grant_id)                                          \
  X(std::string, request_id)                                        \
  X(std::string, request_digest)                                    \
  X(std::string, issuer_id)                                         \
  X(std::string, requester_id)                                      \
  X(std::string, device_id)                                         \
  X(std::string, session_id)                                        \
  X(std::string, proposal_id)                                       \
  X(std::uint64_t, revision)                                        \
  X(std::string, review_digest)                                     \
  X(std::string, command_digest)                                    \
  X(std::string, target_binding_id)                                 \
  X(std::string, accepted_revision_id)                              \
  X(std::uint64_t, target_generation)                               \
  X(std::string, policy_revision_id)                                \
  X(std::string, policy_digest)                                     \
  X(std::uint64_t, policy_generation)                               \
  X(std::string, config_digest)                                     \
  X(std::string, authority_digest)                                  \
  X(std::string, rules_digest)                                      \
  X(std::string, registry_digest)                                   \
  X(std::uint64_t, requester_epoch)                                 \
  X(std::uint64_t, device_epoch)                                    \
  X(std::uint64_t, trust_version)                                   \
  X(std::string, trust_digest)                                      \
  X(std::uint64_t, required_approvers)                              \
  X(std::vector<::tessaline::policy::ApprovalReference>, approvals) \
  X(std::string, nonce)                                             \
  X(std::uint64_t, issued_at)                                       \
  X(std::uint64_t, expires_at)

#ifndef TESSALINE_DECLARE_RECORD_MEMBER
#define TESSALINE_DECLARE_RECORD_MEMBER(type, name) type name{};
#endif

namespace tessaline::policy {

namespace command {

struct Grant {
  TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_DECLARE_RECORD_MEMBER)
  std::optional<BatchContext> batch;  // default none

  friend bool operator==(const Grant&, const Grant&) = default;
};

Result<void> read_value(PayloadReader& in, Grant& out);  // read_command_grant

}  // namespace command

namespace runbook {

struct Grant {
  TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_DECLARE_RECORD_MEMBER)
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;

  friend bool operator==(const Grant&, const Grant&) = default;
};

Result<void> read_value(PayloadReader& in, Grant& out);  // read_runbook_grant

}  // namespace runbook

Result<std::size_t> match_command_grant_field(std::string_view name);
Result<std::size_t> match_runbook_grant_field(std::string_view name);

Json serialize_command_grant(const command::Grant& grant);
Json serialize_runbook_grant(const runbook::Grant& grant);

namespace command {
inline Json to_json(const Grant& grant) {
  return serialize_command_grant(grant);
}
}  // namespace command
namespace runbook {
inline Json to_json(const Grant& grant) {
  return serialize_runbook_grant(grant);
}
}  // namespace runbook

}  // namespace tessaline::policy
