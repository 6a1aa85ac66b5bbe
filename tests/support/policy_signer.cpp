/*
 * Derives an Ed25519 key from a label and signs text with it. sign puts the result of sign_hex
 * into an envelope, and trusted_keys gives the matching public key for the side that verifies. A
 * failed crypto or canonical-text call aborts the test program, so callers have no error to
 * handle.
 */
#include "tests/support/policy_signer.h"

#include <cstdlib>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace tessaline::test_support {

TestSigner::TestSigner(std::string_view label) : seed_(crypto::sha256(label)) {}

std::string TestSigner::public_key_hex() const {
  const auto key = crypto::ed25519_public_key(seed_);
  if (!key) std::abort();
  return hex_lower(*key);
}

std::string TestSigner::sign_hex(std::string_view domain_tag, std::string_view payload) const {
  std::string text(domain_tag);
  text.push_back('\n');
  text.append(payload);
  const auto signature = crypto::ed25519_sign(
      seed_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!signature) std::abort();
  return hex_lower(*signature);
}

policy::Envelope TestSigner::sign(std::string key_id, std::string_view domain_tag,
                                  std::string payload) const {
  // Signed before the return below moves the payload out, because sign_hex needs the text intact.
  std::string signature = sign_hex(domain_tag, payload);
  return {std::move(key_id), std::move(payload), std::move(signature)};
}

policy::TrustedKeys TestSigner::trusted_keys(const std::string& key_id) const {
  return {{key_id, public_key_hex()}};
}

std::string TestSigner::sorted_compact(const Json& value) {
  std::string text;
  if (!canonical_text::write_sorted_compact(value, text)) std::abort();
  return text;
}

}  // namespace tessaline::test_support
