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

}  // namespace tessaline::testing
