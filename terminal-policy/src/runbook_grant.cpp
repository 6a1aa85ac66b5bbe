/*
 * Verifies a runbook step's grant and, later, the record that consumes it. Both paths first
 * establish a trust manifest, open the envelope with that manifest's keys, and compare the decoded
 * record with values the caller already holds. The consumption path takes the VerifiedRunbookGrant
 * that the grant path returns, so the digest, trust state and validity times it relies on are
 * already verified. The private predicates answer only true or false; the public functions turn
 * that into a reason code.
 */
#include "terminal-policy/src/runbook_grant.h"

#include "common/identifier.h"
#include "common/uuid.h"

namespace tessaline::policy {

namespace {

// The first time or version refused. Integers up to this value have an exact double, so JSON
// readers that hold numbers as doubles agree on them; 9,007,199,254,740,993 would already round to
// this value.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992;

bool runbook_grant_matches(std::uint64_t now, const TrustManifest& trust,
                           const RunbookGrantRequest& request, const runbook::Grant& grant) {
  for (std::uint64_t value : {now, grant.issued_at, grant.expires_at, trust.version,
                              trust.issued_at, trust.activates_at, trust.expires_at})
    if (value >= kTwoTo53) return false;
  if (request.expect.revision != 1 || request.expect.batch || grant.revision != 1) return false;
  // Equality alone would accept a malformed address that both sides share. Checking the form of
  // one side covers the other, since they must be equal.
  if (!source_well_formed(grant.source) || grant.source != request.source) return false;
  if (!is_hex_digest_64(grant.source_state_digest) || !is_hex_digest_64(grant.conditions_digest))
    return false;
  // policy_generation must be equal, not merely recent enough: a grant at generation 7 fails a
  // request that expects 6.
  return grant.source_state_digest == request.source_state_digest &&
         grant.conditions_digest == request.conditions_digest &&
         grant.authority_digest == request.authority_digest &&
         grant.session_id == request.session_id &&
         grant.target_binding_id == request.target_binding_id &&
         grant.accepted_revision_id == request.accepted_revision_id &&
         grant.policy_revision_id == request.policy_revision_id &&
         grant.policy_digest == request.policy_digest &&
         grant.policy_generation == request.policy_generation &&
         grant.config_digest == request.config_digest;
}

bool runbook_consumption_bound(const VerifiedRunbookGrant& verified, std::string_view request_id,
                               std::string_view request_digest, const ConsumptionPacket& packet,
                               const runbook::Consumed& consumed,
                               std::string_view consumption_digest) {
  const runbook::Grant& grant = verified.grant;
  return packet.digest == consumption_digest && consumed.schema_version == 1 &&
         consumed.kind == kRunbookConsumedKind && consumed.tenant_id == grant.tenant_id &&
         consumed.workspace_id == grant.workspace_id && consumed.grant_id == grant.grant_id &&
         consumed.grant_digest == verified.digest && consumed.requester_id == grant.requester_id &&
         consumed.device_id == grant.device_id && consumed.command_digest == grant.command_digest &&
         consumed.authority_digest == grant.authority_digest &&
         consumed.proposal_id == grant.proposal_id &&
         consumed.review_digest == grant.review_digest && consumed.source == grant.source &&
         consumed.source_state_digest == grant.source_state_digest &&
         consumed.conditions_digest == grant.conditions_digest &&
         consumed.request_id == request_id && consumed.request_digest == request_digest &&
         uuid::is_canonical_uuid(consumed.consumption_id) && uuid::is_canonical_uuid(request_id) &&
         is_hex_digest_64(request_digest);
}

}  // namespace

command::Grant to_command_grant(const runbook::Grant& grant) {
  command::Grant out;
// Expanded once for each entry of the shared field list, so an entry added there is copied without
// an edit here.
#define TESSALINE_COPY_SHARED_FIELD(type, name) out.name = grant.name;
  TESSALINE_GRANT_SHARED_FIELDS(TESSALINE_COPY_SHARED_FIELD)
#undef TESSALINE_COPY_SHARED_FIELD
  return out;
}

bool source_well_formed(const Source& source) {
  return uuid::is_canonical_uuid(source.runbook_id) && source.runbook_revision >= 1 &&
         source.runbook_revision <= 128 && is_terminal_identifier(source.plan_id) &&
         is_terminal_identifier(source.step_id) && source.command_index <= 127 &&
         is_hex_digest_64(source.manifest_digest) && is_hex_digest_64(source.plan_digest) &&
         is_hex_digest_64(source.step_digest) && is_hex_digest_64(source.source_command_digest);
}

Result<VerifiedRunbookGrant> verify_runbook_grant(const GrantTrustContext& roots,
                                                  const GrantTrustState& held,
                                                  const RunbookGrantRequest& request,
                                                  std::uint64_t now, const GrantPacket& packet) {
  const TrustManifest trust = TRY(verify_grant_trust(roots, held, now, packet.trust));
  runbook::Grant grant = TRY(verify_policy_envelope<runbook::Grant>(trust.keys, packet.envelope,
                                                                    domain_tag::kRunbookGrant));
  if (!runbook_grant_matches(now, trust, request, grant))
    return reason_code("runbook_grant_source_mismatch");
  std::optional<std::string> digest = digest_runbook_grant(grant);
  if (!digest) return reason_code("invalid_runbook_grant");
  // held is not changed; the resulting state reaches the caller only through the return value. The
  // grant is copied into command form here, before it is moved out below.
  GrantTrustState state =
      TRY(check_grant_binding(held, request.expect, now, packet, trust, to_command_grant(grant),
                              *digest, kRunbookGrantKind));
  return VerifiedRunbookGrant{std::move(grant), std::move(*digest), std::move(state), packet,
                              roots.device_public_key};
}

Result<VerifiedRunbookConsumption> verify_runbook_consumption(
    const GrantTrustContext& roots, const VerifiedRunbookGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const SyncedPolicy& accepted,
    const boundary::Request& request, const ConsumptionPacket& packet) {
  const TrustManifest trust = TRY(verify_consumption_trust(
      roots, grant.trust_state, grant.grant.trust_digest, grant.grant.trust_version, now, packet));
  runbook::Consumed consumed = TRY(verify_policy_envelope<runbook::Consumed>(
      trust.keys, packet.envelope, domain_tag::kRunbookConsumed));
  std::optional<std::string> digest = digest_runbook_consumption(consumed);
  if (!digest) return reason_code("invalid_runbook_consumption");
  // Comes before the time checks, so a record for another grant is reported as a mismatch even
  // when it is stale as well.
  if (!runbook_consumption_bound(grant, request_id, request_digest, packet, consumed, *digest))
    return reason_code("runbook_consumption_binding_mismatch");
  // The range tests short-circuit, so the window is judged only on values below 2^53. The grant's
  // own two times passed the same limit when it was verified.
  if (now >= kTwoTo53 || consumed.issued_at >= kTwoTo53 || consumed.dispatch_deadline >= kTwoTo53 ||
      !dispatch_window_holds(now, consumed.issued_at, consumed.dispatch_deadline,
                             grant.grant.issued_at, grant.grant.expires_at))
    return reason_code("stale_consumption");
  // Checked before the authority is read: a policy accepted under other
  // roots says nothing about this build's trust.
  if (accepted.policy_roots != roots.policy_roots)
    return reason_code("runbook_policy_roots_changed");
  Receipt receipt = TRY(verify_policy_authority(
      roots, to_command_grant(grant.grant), now, accepted, request, consumed.policy_trust,
      consumed.policy_authority, consumed.policy_receipt));
  // The risk comes from the receipt returned by the authority check; any value but this exact text
  // is refused.
  if (receipt.risk != "observational") return reason_code("runbook_operation_unavailable");
  // Digest of the boundary request, which the result stores as request_digest; the request_digest
  // parameter is a separate value, already compared with the record.
  std::optional<std::string> request_hash = digest_boundary_request(request);
  if (!request_hash) return reason_code("invalid_runbook_operation");
  return VerifiedRunbookConsumption{std::move(consumed), std::move(receipt),
                                    grant.trust_state,   now,
                                    std::move(*digest),  std::move(*request_hash)};
}

}  // namespace tessaline::policy
