/*
 * Verifies that a grant was consumed for this request and that the policy behind it still allows
 * it. verify_command_consumption checks the trust document first, then the signed consumption, its
 * binding to the grant and its dispatch window. It then passes the policy trust, authority and
 * server receipt found inside the consumption to verify_policy_authority, which evaluates the
 * request again on the device and reconciles both receipts. The first failing step returns its
 * code, and a new trust state is handed out only at the end.
 */
#include "terminal-policy/src/consumption.h"

#include "common/uuid.h"
#include "terminal-policy/src/boundary.h"

namespace tessaline::policy {

namespace {

// Ties the consumption to one grant and one request. The grant side is compared with the verified
// grant and its computed digest, the request side with the caller's arguments. As the request id
// and digest must equal those arguments, testing the form of the arguments covers both.
bool consumption_bound(const VerifiedGrant& verified, std::string_view request_id,
                       std::string_view request_digest, const ConsumptionPacket& packet,
                       const command::Consumed& consumed, std::string_view consumption_digest) {
  const command::Grant& grant = verified.grant;
  return packet.digest == consumption_digest && consumed.schema_version == 1 &&
         consumed.kind == kCommandConsumedKind && consumed.tenant_id == grant.tenant_id &&
         consumed.workspace_id == grant.workspace_id && consumed.grant_id == grant.grant_id &&
         consumed.grant_digest == verified.grant_digest &&
         consumed.requester_id == grant.requester_id && consumed.device_id == grant.device_id &&
         consumed.command_digest == grant.command_digest &&
         consumed.authority_digest == grant.authority_digest && consumed.batch == grant.batch &&
         consumed.request_id == request_id && consumed.request_digest == request_digest &&
         uuid::is_canonical_uuid(consumed.consumption_id) && uuid::is_canonical_uuid(request_id) &&
         is_hex_digest_64(request_digest);
}

// The agreement rules from the bundle digest on; the earlier ones run
// inline so that a missing digest keeps its own code.
bool authority_agrees(const command::Grant& grant, std::uint64_t now, const SyncedPolicy& policy,
                      const std::string& bundle_digest, const Authority& authority) {
  const boundary::State& state = policy.state;
  const Bundle& bundle = policy.bundle;
  // A state without a bundle digest is refused, not treated as matching.
  if (!state.bundle_digest || *state.bundle_digest != bundle_digest) return false;
  // Revocation covers everything up to and including revoked_through: at 7, revision 7 is refused
  // and revision 8 passes.
  if (!(state.revoked_through < bundle.revision)) return false;
  // The grant must have been given under this very bundle; a newer bundle makes it stale even if
  // the policy text is unchanged.
  if (bundle.revision != grant.policy_generation ||
      bundle.publication_id != grant.policy_revision_id ||
      bundle.candidate_digest != grant.policy_digest)
    return false;
  // The activation second counts as active, the expiry second as expired.
  if (!(bundle.activates_at <= now && now < bundle.expires_at)) return false;
  // The authority repeats the bundle's policy, and each repeated part has to match, so an
  // authority cannot bring in another policy text.
  if (authority.policy_revision != bundle.revision ||
      authority.policy_source != bundle.policy_source || authority.evaluator != bundle.evaluator ||
      authority.schema != bundle.schema ||
      authority.normalization_version != bundle.normalization_version)
    return false;
  // The grant has one target_binding_id for both target shapes: it is matched with the revision of
  // a remote target or the binding of a local one.
  const std::string& target_binding = std::holds_alternative<boundary::Target>(authority.target)
                                          ? std::get<boundary::Target>(authority.target).revision_id
                                          : std::get<LocalTarget>(authority.target).binding_id;
  return target_binding == grant.target_binding_id;
}

}  // namespace

Result<TrustManifest> verify_consumption_trust(const GrantTrustContext& context,
                                               const GrantTrustState& grant_state,
                                               std::string_view grant_trust_digest,
                                               std::uint64_t grant_trust_version, std::uint64_t now,
                                               const ConsumptionPacket& packet) {
  // A packet marked as replayed is turned away before any of its signed contents are looked at.
  if (packet.replayed) return reason_code("consumption_replayed");
  TrustManifest trust = TRY(verify_grant_trust(context, grant_state, now, packet.trust));
  const std::optional<std::string> trust_digest = digest_trust_manifest(trust);
  if (!trust_digest) return reason_code("invalid_grant_trust");
  // The consumption must come with the same trust document as the grant. A different document is
  // refused even if it verified, so a change of trust between grant and consumption ends the
  // grant's use.
  if (*trust_digest != grant_trust_digest || trust.version != grant_trust_version)
    return reason_code("stale_grant_trust");
  return trust;
}

bool dispatch_window_holds(std::uint64_t now, std::uint64_t issued_at,
                           std::uint64_t dispatch_deadline, std::uint64_t grant_issued_at,
                           std::uint64_t grant_expires_at) {
  // The order guards the subtraction: once issued_at <= now < dispatch_deadline holds, the
  // difference cannot wrap. The deadline may equal the grant's expiry but not pass it.
  return issued_at <= now && issued_at >= grant_issued_at && now < dispatch_deadline &&
         dispatch_deadline - issued_at <= kMaxDispatchWindowSeconds &&
         dispatch_deadline <= grant_expires_at;
}

// Checks the policy trust document before the authority, because its keys verify the authority's
// signature. The authority then has to agree with the synced bundle and the grant before the
// request is evaluated.
Result<Receipt> verify_policy_authority(const GrantTrustContext& context,
                                        const command::Grant& grant, std::uint64_t now,
                                        const SyncedPolicy& policy,
                                        const boundary::Request& request, const Envelope& trust,
                                        const Envelope& authority, const Receipt& server_receipt) {
  const TrustManifest policy_trust =
      TRY(check_trust_manifest(policy.policy_roots, policy.state, now, trust));
  const Authority signed_authority = TRY(verify_policy_envelope<Authority>(
      policy_trust.keys, authority, domain_tag::kPolicyAuthority));

  const Scope scope{grant.tenant_id, grant.workspace_id};
  // The grant, the synced state, the bundle and the trust document must all share one scope.
  if (scope != policy.state.scope || scope != policy.bundle.scope || scope != policy_trust.scope ||
      policy_trust.version != policy.state.trust_version)
    return reason_code("stale_consumption_policy");
  const std::optional<std::string> trust_digest = digest_trust_manifest(policy_trust);
  if (!trust_digest) return reason_code("invalid_policy_trust");
  // The trust document must be the one the device has synced, by digest, and must carry exactly
  // the keys in the caller's context; an extra or missing key is enough to refuse.
  if (!policy.state.trust_digest || *policy.state.trust_digest != *trust_digest ||
      policy_trust.keys != context.policy_trust_keys ||
      policy.bundle.revision != policy.state.revision)
    return reason_code("stale_consumption_policy");
  const std::optional<std::string> bundle_digest = digest_policy_bundle(policy.bundle);
  if (!bundle_digest) return reason_code("invalid_policy_bundle");
  if (!authority_agrees(grant, now, policy, *bundle_digest, signed_authority))
    return reason_code("stale_consumption_policy");

  // Filled by position, so the order follows BoundaryTrust's fields. The grant's requester becomes
  // the expected actor, and the synced revision becomes the minimum; the checks above have already
  // made the authority's revision equal to it.
  const BoundaryTrust boundary_trust{scope, grant.requester_id,    grant.device_id,
                                     now,   policy.state.revision, policy_trust.keys};
  // Takes the signed envelope, not the decoded authority, so the boundary verifies it again under
  // its own rules and limits.
  const Receipt device = evaluate_boundary(boundary_trust, authority, request);
  Receipt reconciled = reconcile_policy_receipt(device, server_receipt);
  // Whatever the reconciled receipt says, a result other than Allow leaves here as this one code;
  // the receipt itself is returned only on Allow.
  if (reconciled.application_decision != "Allow")
    return reason_code("native_server_policy_disagreement");
  return reconciled;
}

Result<VerifiedConsumption> verify_command_consumption(
    const GrantTrustContext& context, const VerifiedGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const SyncedPolicy& policy,
    const boundary::Request& request, const ConsumptionPacket& packet) {
  // Starts from the trust state that the grant's verification produced, not from the one held
  // before it.
  const TrustManifest trust =
      TRY(verify_consumption_trust(context, grant.trust_state, grant.grant.trust_digest,
                                   grant.grant.trust_version, now, packet));
  command::Consumed consumed = TRY(verify_policy_envelope<command::Consumed>(
      trust.keys, packet.envelope, domain_tag::kCommandConsumed));
  std::optional<std::string> digest = digest_command_consumption(consumed);
  if (!digest) return reason_code("invalid_consumption");
  // Binding comes before timing, so a late consumption of another grant reports the mismatch.
  if (!consumption_bound(grant, request_id, request_digest, packet, consumed, *digest))
    return reason_code("consumption_binding_mismatch");
  if (!dispatch_window_holds(now, consumed.issued_at, consumed.dispatch_deadline,
                             grant.grant.issued_at, grant.grant.expires_at))
    return reason_code("stale_consumption");
  // These three parts come from the decoded consumption and are thus covered by its signature, yet
  // the trust document and the authority still have to verify on their own.
  Receipt receipt =
      TRY(verify_policy_authority(context, grant.grant, now, policy, request, consumed.policy_trust,
                                  consumed.policy_authority, consumed.policy_receipt));
  // Only the time moves forward. The scope, trust version and digest can stay, because the
  // consumption was required to use the grant's own trust document.
  GrantTrustState trust_state = grant.trust_state;
  trust_state.last_server_time = now;
  return VerifiedConsumption{std::move(consumed), std::move(receipt), std::move(trust_state),
                             std::move(*digest)};
}

}  // namespace tessaline::policy
