// Verification of a grant trust document: the TrustManifest of kind
// "command_grant_trust" that names the keys allowed to sign command and
// runbook grants and consumptions, signed by a command signing root. Checks
// the document, the device's held grant-trust state (no older document, no
// other document of the same version, no clock before the last acceptance)
// and the separation of key purposes (grant keys are neither policy keys,
// the device's own key nor roots).
//
// Pure over its arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::policy {

// The trust anchors of one verification, supplied by the caller.
struct GrantTrustContext {
  TrustedKeys grant_roots;        // command signing roots of the build (1 to 32)
  TrustedKeys policy_roots;       // only their public keys are used here
  TrustedKeys policy_trust_keys;  // keys of the held policy trust document
  std::string device_public_key;  // 64 lower-case hexadecimal characters
};

// The grant-trust state held for one workspace; fields in this order.
struct GrantTrustState {
  Scope scope;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest{};
  std::uint64_t last_server_time = 0;

  friend bool operator==(const GrantTrustState&, const GrantTrustState&) = default;
};

inline constexpr std::size_t kMaxGrantKeys = 32;
inline constexpr std::size_t kMaxGrantRoots = 32;

// The manifest, or one reason code: the envelope codes, "invalid_grant_trust",
// "grant_trust_rollback", "grant_trust_conflict", "grant_key_purpose_conflict".
Result<TrustManifest> verify_grant_trust(const GrantTrustContext& context,
                                         const GrantTrustState& held, std::uint64_t now,
                                         const Envelope& trust);

}  // namespace tessaline::policy
