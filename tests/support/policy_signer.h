// A test stand-in for the maker's service's signing keys: deterministic
// Ed25519 keys derived from a label, and envelopes signed under a domain
// tag exactly as the service signs them (tag, line feed, payload). Used by
// the policy boundary tests and the hosted API peer. Not thread-safe to
// share while it is being changed; const use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/policy_documents.h"

namespace tessaline::testing {

class TestSigner {
 public:
  // The seed is SHA-256 of the label, so the same label gives the same key.
  explicit TestSigner(std::string_view label);

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  std::string public_key_hex() const;

  // The signature (lower-case hex) over tag, line feed, payload.
  std::string sign_hex(std::string_view domain_tag, std::string_view payload) const;
  policy::Envelope sign(std::string key_id, std::string_view domain_tag, std::string payload) const;

  // A trusted-key map holding this signer's key under `key_id`.
  policy::TrustedKeys trusted_keys(const std::string& key_id) const;

 private:
  std::array<std::uint8_t, 32> seed_;
};

// The maker's policy service as the tests and the hosted API peer see it:
// the policy root "root-1" (label "policy-root") signs trust documents that
// name the policy key "policy-1" (label "policy-signing-key"), which signs
// bundles and sync records. A build given no policy roots trusts "root-1"
// and "root-2" (label "policy-root-2").
struct TestPolicyService {
  TestSigner root{"policy-root"};
  TestSigner second_root{"policy-root-2"};
  TestSigner policy_key{"policy-signing-key"};

  policy::TrustedKeys roots() const;  // root-1 and root-2
  // Documents valid at `now`: the trust document for a day, the bundle for
  // an hour, the sync record for 30 seconds from `now`.
  policy::TrustManifest trust(const policy::Scope& scope, std::uint64_t version,
                              std::uint64_t now) const;
  policy::Bundle bundle(const policy::Scope& scope, std::uint64_t revision,
                        std::uint64_t now) const;
  policy::Sync sync(const policy::Scope& scope, std::string actor_id, std::string device_id,
                    std::string nonce, std::uint64_t trust_version, std::uint64_t revision,
                    const std::optional<policy::Bundle>& bundle, std::uint64_t now) const;
  policy::Envelope sign_trust(const policy::TrustManifest& manifest) const;
  policy::Envelope sign_bundle(const policy::Bundle& bundle) const;
  policy::Envelope sign_sync(const policy::Sync& sync) const;
};

}  // namespace tessaline::testing
