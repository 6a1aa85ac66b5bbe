/*
 * Checks a synchronisation answer as a chain: the policy roots verify the trust document, whose
 * keys then verify the sync record and the bundle. Each document is also compared with the held
 * state, so versions, revisions and times cannot move backwards. Until the sync record is
 * accepted, a failure is returned as an error and no new state exists. From then on the answer
 * counts, and problems with the device, revocation or bundle only change the outcome's code while
 * the advanced state is still returned.
 */
#include "terminal-policy/src/policy_trust.h"

#include <algorithm>

namespace tessaline::policy {

namespace {

bool is_any_case_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The order test comes first because the subtraction is unsigned and would wrap if expiry preceded
// issue. With a longest of 60, issue 100 and expiry 160 pass, while expiry 161 fails.
bool window_within(std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t longest) {
  return expires_at >= issued_at && expires_at - issued_at <= longest;
}

}  // namespace

Result<TrustManifest> check_trust_manifest(const TrustedKeys& policy_roots,
                                           const boundary::State& held, std::uint64_t now,
                                           const Envelope& trust_envelope) {
  TrustManifest trust = TRY(verify_policy_envelope<TrustManifest>(policy_roots, trust_envelope,
                                                                  domain_tag::kPolicyTrust));
  if (trust.kind != "policy_trust") return reason_code("invalid_trust");
  if (trust.scope != held.scope || trust.version == 0 || trust.keys.empty() ||
      trust.keys.size() > kMaxTrustKeys)
    return reason_code("invalid_trust");
  // Activation is inclusive and expiry exclusive: a document activating at 100 and expiring at 200
  // is accepted from 100 to 199.
  if (!(trust.issued_at <= trust.activates_at && trust.activates_at <= now &&
        now < trust.expires_at) ||
      !window_within(trust.issued_at, trust.expires_at, kMaxDocumentWindowSeconds))
    return reason_code("invalid_trust");
  for (const auto& [key_id, public_key] : trust.keys) {
    if (key_id.empty() || key_id.size() > kMaxTrustKeyIdBytes ||
        public_key.size() != kTrustKeyHexLength)
      return reason_code("invalid_trust");
  }
  // A clock behind the last accepted sync time is refused like an older version, since it could
  // make an expired document look valid again.
  if (now < held.last_server_time || trust.version < held.trust_version)
    return reason_code("trust_rollback");
  // The same version must carry the same content; a higher version skips this test. A fresh state,
  // at version 0, never gets here because version 0 was refused above.
  if (trust.version == held.trust_version) {
    // A verified document always has canonical bytes, so a digest.
    if (!held.trust_digest || digest_trust_manifest(trust) != held.trust_digest)
      return reason_code("trust_conflict");
  }
  return trust;
}

Result<Bundle> verify_policy_bundle(const TrustManifest& trust, const Envelope& bundle_envelope) {
  Bundle bundle =
      TRY(verify_policy_envelope<Bundle>(trust.keys, bundle_envelope, domain_tag::kPolicyBundle));
  const bool compatible =
      bundle.kind == "policy_bundle" && bundle.scope == trust.scope && bundle.revision != 0 &&
      bundle.evaluator == kPolicyEvaluator && bundle.schema == kBoundarySchema &&
      bundle.normalization_version == 1 && bundle.policy_source.size() <= kMaxPolicySourceBytes &&
      !bundle.publication_id.empty() && is_any_case_hex_64(bundle.candidate_digest) &&
      bundle.issued_at <= bundle.activates_at && bundle.activates_at < bundle.expires_at &&
      window_within(bundle.issued_at, bundle.expires_at, kMaxDocumentWindowSeconds);
  if (!compatible) return reason_code("incompatible_bundle");
  return bundle;
}

Result<SyncOutcome> verify_policy_sync(const TrustedKeys& policy_roots, const boundary::State& held,
                                       std::string_view actor_id, std::string_view device_id,
                                       std::string_view nonce, std::uint64_t now,
                                       const Envelope& trust_envelope,
                                       const std::optional<Envelope>& bundle_envelope,
                                       const Envelope& sync_envelope) {
  // The trust document must be accepted first, as its keys verify everything that follows.
  const TrustManifest trust = TRY(check_trust_manifest(policy_roots, held, now, trust_envelope));
  const Sync sync =
      TRY(verify_policy_envelope<Sync>(trust.keys, sync_envelope, domain_tag::kPolicySync));

  // An empty nonce is refused by itself, otherwise an empty expected nonce would match an empty
  // one in the record.
  if (sync.kind != "policy_sync" || sync.scope != held.scope || sync.actor_id != actor_id ||
      sync.device_id != device_id || nonce.empty() || sync.nonce != nonce ||
      sync.trust_version != trust.version)
    return reason_code("sync_binding_mismatch");
  if (sync.issued_at > now || sync.issued_at < held.last_server_time || now >= sync.expires_at ||
      !window_within(sync.issued_at, sync.expires_at, kMaxSyncWindowSeconds))
    return reason_code("stale_sync");
  if (sync.revision < held.revision) return reason_code("policy_rollback");
  // Content is fixed per revision once a digest is held, so a record that drops the digest at that
  // revision conflicts as well.
  if (sync.revision == held.revision && held.bundle_digest &&
      sync.bundle_digest != held.bundle_digest)
    return reason_code("policy_conflict");
  const auto one_of = [](std::string_view value, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), value) != words.end();
  };
  if (!one_of(sync.policy_status, {"unsigned", "current", "missing", "revoked"}) ||
      !one_of(sync.device_status, {"active", "quarantined", "revoked"}))
    return reason_code("invalid_sync");

  // Everything that can refuse the answer lies above; each return below hands back this state.
  SyncOutcome outcome;
  outcome.state = held;
  outcome.state.trust_digest = digest_trust_manifest(trust);
  outcome.state.trust_version = sync.trust_version;
  outcome.state.revision = sync.revision;
  outcome.state.bundle_digest = sync.bundle_digest;
  // The maximum keeps the mark from falling: with 5 held, revoking revision 7 raises it to 7.
  if (sync.policy_status == "revoked")
    outcome.state.revoked_through = std::max(outcome.state.revoked_through, sync.revision);
  outcome.state.last_server_time = sync.issued_at;
  outcome.code = "policy_missing";
  // The sync window caps this at 60 seconds after the sync was issued, however long the trust
  // document lasts.
  outcome.expires_at = std::min(trust.expires_at, sync.expires_at);

  if (sync.device_status != "active") {
    outcome.code = "device_unavailable";
    return outcome;
  }
  // Revocation covers every revision up to the mark: with a mark of 5, revision 5 is revoked and 6
  // is not. Revision 0 is exempt, since the initial mark of 0 would otherwise match it.
  if (sync.revision >= 1 && sync.revision <= outcome.state.revoked_through) {
    outcome.code = "policy_revoked";
    return outcome;
  }
  // Leaves with the "policy_missing" set above.
  if (sync.policy_status != "current") return outcome;
  if (!bundle_envelope) {
    outcome.code = "missing_bundle";
    return outcome;
  }
  Result<Bundle> bundle = verify_policy_bundle(trust, *bundle_envelope);
  if (!bundle) {
    outcome.code = bundle.error().message;
    return outcome;
  }
  // Ties the bundle to this sync record, because a validly signed bundle of another revision would
  // pass the checks before.
  if (bundle->revision != sync.revision || !sync.bundle_digest ||
      digest_policy_bundle(*bundle) != sync.bundle_digest) {
    outcome.code = "bundle_sync_mismatch";
    return outcome;
  }
  outcome.expires_at = std::min(outcome.expires_at, bundle->expires_at);
  if (now < bundle->issued_at || now < bundle->activates_at) {
    outcome.code = "policy_not_active";
  } else if (now < bundle->expires_at) {
    outcome.code = "policy_current";
    outcome.usable_policy = true;
  } else {
    outcome.code = "policy_expired";
  }
  // The bundle is also returned when not yet active or expired, so callers must go by
  // `usable_policy`, not by its presence.
  outcome.bundle = *std::move(bundle);
  return outcome;
}

}  // namespace tessaline::policy
