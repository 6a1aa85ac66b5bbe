// Verification of a runbook step command's grant and of its single-use
// consumption: the command grant chain (grant trust, envelope, binding,
// policy authority) with the runbook rules added: the exact step source,
// the source state and conditions, the reviewed target and policy, a
// revision of exactly 1, a 15-second dispatch window and an operation the
// boundary classifies as observational.
//
// Pure over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"

namespace tessaline::policy {

inline constexpr std::string_view kRunbookConsumedKind = "terminal_runbook_command_consumed";

// What the device derived from the runbook request it signed and from its
// review. The shared expectation's batch must be absent.
struct RunbookGrantRequest {
  GrantExpectation expect;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;
  std::string authority_digest;
  std::string session_id;
  std::string target_binding_id;
  std::string accepted_revision_id;
  std::string policy_revision_id;
  std::string policy_digest;
  std::string config_digest;
  std::uint64_t policy_generation = 0;
};

struct VerifiedRunbookGrant {
  runbook::Grant grant;
  std::string digest;
  GrantTrustState trust_state;  // the grant-time trust context
  GrantPacket packet;
  std::string roots_value;  // the device key of the provisioned roots
};

struct VerifiedRunbookConsumption {
  runbook::Consumed consumed;
  Receipt receipt;  // reconciled, "Allow", risk "observational"
  GrantTrustState trust_state;
  std::uint64_t verified_at = 0;
  std::string consumption_digest;
  std::string request_digest;  // of the boundary request
};

// A step address every runbook record may carry: runbook_id a canonical
// UUID, runbook_revision 1 to 128, plan_id and step_id identifiers,
// command_index at most 127 and the four digests 64 lower-case hexadecimal
// digits.
bool source_well_formed(const Source& source);

// The shared 34 fields as a command grant without batch.
command::Grant to_command_grant(const runbook::Grant& grant);

// The roots are the provisioned grant roots, policy roots, held policy trust
// keys and device key. The error is one reason code.
Result<VerifiedRunbookGrant> verify_runbook_grant(const GrantTrustContext& roots,
                                                  const GrantTrustState& held,
                                                  const RunbookGrantRequest& request,
                                                  std::uint64_t now, const GrantPacket& packet);

Result<VerifiedRunbookConsumption> verify_runbook_consumption(
    const GrantTrustContext& roots, const VerifiedRunbookGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const SyncedPolicy& accepted,
    const boundary::Request& request, const ConsumptionPacket& packet);

}  // namespace tessaline::policy
