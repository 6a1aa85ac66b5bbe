// A test stand-in for the maker's service's signing keys: deterministic
// Ed25519 keys derived from a label, and envelopes signed under a domain
// tag exactly as the service signs them (tag, line feed, payload). The
// service's own keys and documents are PolicyService
// (tests/support/policy_service.h). Const use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/policy_documents.h"

namespace tessaline::test_support {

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

  // The record's canonical bytes signed under the tag, as the service signs
  // every record it sends. A record outside the canonical limits (an integer
  // above 2^53 - 1) is signed in its sorted compact form, as a faulty
  // service would send it.
  template <class Record>
  policy::Envelope sign_record(std::string key_id, std::string_view domain_tag,
                               const Record& record) const {
    std::optional<std::string> payload = policy::canonical_record_bytes(record);
    if (!payload) payload = sorted_compact(to_json(record));
    return sign(std::move(key_id), domain_tag, std::move(*payload));
  }

 private:
  static std::string sorted_compact(const Json& value);

  std::array<std::uint8_t, 32> seed_;
};

}  // namespace tessaline::test_support
