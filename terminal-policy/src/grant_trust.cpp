/*
 * Decides whether a signed grant trust document may replace or repeat the one the device holds.
 * The signature is checked first, then the document's own shape and dates, then its version
 * against the held state, and last the separation of its keys from the others in the context. The
 * first failing stage sets the reason code. The held state is only read, so an accepted version or
 * time counts later only if the caller stores it.
 */
#include "terminal-policy/src/grant_trust.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/identifier.h"

namespace tessaline::policy {

namespace {

constexpr std::uint64_t kMaxWindowSeconds = 31'536'000;

bool is_lower_hex_key(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool document_acceptable(const GrantTrustContext& context, const GrantTrustState& held,
                         std::uint64_t now, const TrustManifest& trust) {
  if (trust.kind != "command_grant_trust" || trust.scope != held.scope || trust.version == 0)
    return false;
  if (trust.keys.empty() || trust.keys.size() > kMaxGrantKeys) return false;
  if (context.grant_roots.empty() || context.grant_roots.size() > kMaxGrantRoots) return false;
  // The device key is later compared as text, so another spelling of it would slip past that
  // comparison.
  if (!is_lower_hex_key(context.device_public_key)) return false;
  if (!(trust.issued_at <= trust.activates_at && trust.activates_at <= now &&
        now < trust.expires_at))
    return false;
  // The date chain above proves expires_at is greater than issued_at, so this subtraction cannot
  // wrap.
  if (trust.expires_at - trust.issued_at > kMaxWindowSeconds) return false;
  for (const auto& [key_id, public_key] : trust.keys) {
    if (!is_terminal_identifier(key_id) || !is_lower_hex_key(public_key)) return false;
  }
  return true;
}

}  // namespace

Result<TrustManifest> verify_grant_trust(const GrantTrustContext& context,
                                         const GrantTrustState& held, std::uint64_t now,
                                         const Envelope& trust_envelope) {
  TrustManifest trust = TRY(verify_policy_envelope<TrustManifest>(
      context.grant_roots, trust_envelope, domain_tag::kGrantTrust));
  if (!document_acceptable(context, held, now, trust)) return reason_code("invalid_grant_trust");
  // With version 7 held, version 6 is a rollback, 8 goes on without a digest comparison, and 7
  // must have the held digest. Equal versions or equal times are no rollback.
  if (now < held.last_server_time || trust.version < held.trust_version)
    return reason_code("grant_trust_rollback");
  if (trust.version == held.trust_version) {
    const std::optional<std::string> digest = digest_trust_manifest(trust);
    if (!digest) return reason_code("invalid_grant_trust");
    // A held version without a digest cannot vouch for a repeat, so it counts as a conflict.
    if (!held.trust_digest || *held.trust_digest != *digest)
      return reason_code("grant_trust_conflict");
  }

  // Key texts are compared byte for byte, so a policy key in upper case is
  // another text; the lower-case rule below keeps such twins out anyway.
  std::set<std::string_view> policy_keys;
  // The set holds views into the context's strings, which outlive this call.
  for (const auto& [key_id, public_key] : context.policy_roots) policy_keys.insert(public_key);
  for (const auto& [key_id, public_key] : context.policy_trust_keys) policy_keys.insert(public_key);
  const auto serves_grants_only = [&](std::string_view public_key) {
    return is_lower_hex_key(public_key) && !policy_keys.contains(public_key) &&
           public_key != context.device_public_key;
  };
  for (const auto& [key_id, public_key] : context.grant_roots)
    if (!serves_grants_only(public_key)) return reason_code("grant_key_purpose_conflict");
  for (const auto& [key_id, public_key] : trust.keys)
    if (!serves_grants_only(public_key)) return reason_code("grant_key_purpose_conflict");
  // Both sides hold at most 32 keys by now, so this is at most 1024 comparisons.
  for (const auto& [root_id, root_key] : context.grant_roots)
    for (const auto& [key_id, public_key] : trust.keys)
      if (root_key == public_key) return reason_code("grant_key_purpose_conflict");
  return trust;
}

}  // namespace tessaline::policy
