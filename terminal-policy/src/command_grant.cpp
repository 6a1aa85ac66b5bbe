/*
 * Checks a command grant in layers. verify_command_grant first settles the trust document, since
 * its keys verify the grant's signature, then digests the decoded grant and passes everything to
 * check_grant_binding. That function compares the grant with what was expected, then tests field
 * forms, then the time window, and the first layer to fail gives the code. On success the caller
 * gets a new trust state to hold in place of the old one, which is not modified here.
 */
#include "terminal-policy/src/command_grant.h"

#include <limits>
#include <set>

#include "common/identifier.h"
#include "common/uuid.h"

namespace tessaline::policy {

namespace {

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

// required_approvers matches the list, each approval is well formed and no
// vote is counted twice.
bool approvals_acceptable(std::uint64_t required, const std::vector<ApprovalReference>& approvals) {
  // The list must be exactly as long as the required count, so surplus approvals are refused as
  // well as missing ones.
  if (!in_range(required, 1, 16) || required != approvals.size()) return false;
  std::set<std::string_view> votes;
  for (const ApprovalReference& approval : approvals) {
    if (!uuid::is_canonical_uuid(approval.vote_id) || !is_hex_digest_64(approval.digest))
      return false;
    votes.insert(approval.vote_id);
  }
  // Repeated vote ids collapse in the set: approvals with votes A, B and A leave two entries, so a
  // required count of 3 fails.
  return votes.size() == required;
}

// Pure comparison, without looking at the form of any field. It runs before grant_well_formed, so
// a grant that is both malformed and mismatched reports the mismatch.
bool grant_bound(const GrantTrustState& held, const GrantExpectation& expect,
                 const GrantPacket& packet, const command::Grant& grant,
                 std::string_view grant_digest, std::string_view kind) {
  if (packet.digest != grant_digest || grant.schema_version != 1 || grant.kind != kind)
    return false;
  const Scope scope{grant.tenant_id, grant.workspace_id};
  // The grant has to agree with the expected scope and with the scope of the held trust state.
  if (scope != expect.scope || scope != held.scope) return false;
  if (grant.requester_id != expect.requester_id || grant.device_id != expect.device_id ||
      grant.request_id != expect.request_id || grant.request_digest != expect.request_digest ||
      grant.proposal_id != expect.proposal_id || grant.revision != expect.revision ||
      grant.review_digest != expect.review_digest || grant.command_digest != expect.command_digest)
    return false;
  // Either both sides have a batch or neither does. A batch grant is therefore refused where none
  // was expected, and expect.batch can be dereferenced below.
  if (grant.batch.has_value() != expect.batch.has_value()) return false;
  if (grant.batch) {
    const BatchContext& batch = *grant.batch;
    const BatchBinding& binding = *expect.batch;
    if (batch.batch_id != binding.batch_id || batch.review_digest != binding.review_digest ||
        batch.plan_digest != binding.plan_digest || batch.target_id != binding.target_id)
      return false;
  }
  return true;
}

// Tests the form and range of the grant's own fields, and ties it to the key that signed it and to
// the trust document it was verified under.
bool grant_well_formed(const GrantPacket& packet, const TrustManifest& trust,
                       std::string_view trust_digest, const command::Grant& grant) {
  for (const std::string* text :
       {&grant.grant_id, &grant.request_id, &grant.device_id, &grant.session_id, &grant.proposal_id,
        &grant.target_binding_id, &grant.accepted_revision_id, &grant.policy_revision_id,
        &grant.nonce})
    if (!uuid::is_canonical_uuid(*text)) return false;
  for (const std::string* text :
       {&grant.request_digest, &grant.review_digest, &grant.command_digest, &grant.policy_digest,
        &grant.config_digest, &grant.authority_digest, &grant.rules_digest, &grant.registry_digest,
        &grant.trust_digest})
    if (!is_hex_digest_64(*text)) return false;
  for (const std::string* text :
       {&grant.tenant_id, &grant.workspace_id, &grant.requester_id, &grant.issuer_id})
    if (!is_terminal_identifier(*text)) return false;
  // The issuer must name the signing key: under key_id k1 only the issuer grant:k1 is accepted.
  if (grant.issuer_id != "grant:" + packet.envelope.key_id) return false;
  if (!in_range(grant.revision, 1, 128)) return false;
  // Zero is refused for each of these, and the upper bound keeps them exact in readers that hold
  // numbers as doubles.
  for (std::uint64_t value : {grant.target_generation, grant.trust_version, grant.device_epoch,
                              grant.requester_epoch, grant.policy_generation})
    if (!in_range(value, 1, kMaxSafeInteger)) return false;
  if (!approvals_acceptable(grant.required_approvers, grant.approvals)) return false;
  // The grant names the trust document by version and digest; the digest compared here was
  // computed from the document itself.
  if (grant.trust_version != trust.version || grant.trust_digest != trust_digest) return false;
  return !grant.batch || check_batch_context(*grant.batch, grant.issued_at, grant.expires_at);
}

// The grant must be issued and expire within the trust document's own period. The earlier tests
// give issued_at <= now < expires_at, so the subtraction cannot wrap. A grant issued at 1000 and
// expiring at 1300 holds at 1299 and is expired at 1300.
bool grant_in_time(std::uint64_t now, const TrustManifest& trust, const command::Grant& grant) {
  return grant.issued_at <= now && grant.issued_at >= trust.activates_at &&
         now < grant.expires_at && grant.expires_at - grant.issued_at <= kMaxGrantWindowSeconds &&
         grant.expires_at <= trust.expires_at;
}

}  // namespace

bool check_batch_context(const BatchContext& context, std::uint64_t start,
                         std::uint64_t grant_expires_at) {
  if (!uuid::is_canonical_uuid(context.batch_id) || !is_terminal_identifier(context.target_id))
    return false;
  if (!is_hex_digest_64(context.review_digest) || !is_hex_digest_64(context.plan_digest) ||
      !is_hex_digest_64(context.authority_digest))
    return false;
  if (!approvals_acceptable(context.required_approvers, context.approvals)) return false;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping near the top of the range. With start at 1000 and a grant
  // expiring at 1200, the batch may expire from 1200 to 1300.
  const std::uint64_t latest =
      start > kLargest - kMaxGrantWindowSeconds ? kLargest : start + kMaxGrantWindowSeconds;
  return grant_expires_at <= context.expires_at && context.expires_at <= latest;
}

Result<GrantTrustState> check_grant_binding(const GrantTrustState& held,
                                            const GrantExpectation& expect, std::uint64_t now,
                                            const GrantPacket& packet, const TrustManifest& trust,
                                            const command::Grant& grant,
                                            std::string_view grant_digest, std::string_view kind) {
  const std::optional<std::string> trust_digest = digest_trust_manifest(trust);
  if (!trust_digest) return reason_code("invalid_grant_trust");
  if (!grant_bound(held, expect, packet, grant, grant_digest, kind))
    return reason_code("grant_binding_mismatch");
  if (!grant_well_formed(packet, trust, *trust_digest, grant)) return reason_code("invalid_grant");
  if (!grant_in_time(now, trust, grant)) return reason_code("expired_grant");
  // Built only after all checks have passed. It takes on the version and digest of the document
  // just verified, so later checks are held to that document.
  return GrantTrustState{Scope{grant.tenant_id, grant.workspace_id}, grant.trust_version,
                         *trust_digest, now};
}

Result<VerifiedGrant> verify_command_grant(const GrantTrustContext& context,
                                           const GrantTrustState& held,
                                           const GrantExpectation& expect, std::uint64_t now,
                                           const GrantPacket& packet) {
  TrustManifest trust = TRY(verify_grant_trust(context, held, now, packet.trust));
  command::Grant grant = TRY(verify_policy_envelope<command::Grant>(trust.keys, packet.envelope,
                                                                    domain_tag::kCommandGrant));
  // Computed from the decoded grant and later compared with packet.digest, so the packet's own
  // statement of the digest is not relied on.
  std::optional<std::string> digest = digest_command_grant(grant);
  if (!digest) return reason_code("invalid_grant");
  GrantTrustState state =
      TRY(check_grant_binding(held, expect, now, packet, trust, grant, *digest, kCommandGrantKind));
  return VerifiedGrant{std::move(grant), std::move(trust), std::move(state), std::move(*digest)};
}

}  // namespace tessaline::policy
