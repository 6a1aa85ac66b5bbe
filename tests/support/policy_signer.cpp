#include "tests/support/policy_signer.h"

#include <cstdlib>

#include "common/crypto.h"
#include "common/hex.h"

namespace tessaline::testing {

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
  std::string signature = sign_hex(domain_tag, payload);
  return {std::move(key_id), std::move(payload), std::move(signature)};
}

policy::TrustedKeys TestSigner::trusted_keys(const std::string& key_id) const {
  return {{key_id, public_key_hex()}};
}

policy::TrustedKeys TestPolicyService::roots() const {
  return {{"root-1", root.public_key_hex()}, {"root-2", second_root.public_key_hex()}};
}

policy::TrustManifest TestPolicyService::trust(const policy::Scope& scope, std::uint64_t version,
                                               std::uint64_t now) const {
  return {"policy_trust",
          scope,
          version,
          now - 60,
          now - 60,
          now + 86'400,
          {{"policy-1", policy_key.public_key_hex()}}};
}

policy::Bundle TestPolicyService::bundle(const policy::Scope& scope, std::uint64_t revision,
                                         std::uint64_t now) const {
  return {"policy_bundle",
          scope,
          revision,
          "publication-" + std::to_string(revision),
          std::string(64, 'a'),
          "cedar-4.12.0",
          "varex-boundary-1",
          1,
          "permit(principal, action, resource);",
          now - 60,
          now - 60,
          now + 3'600};
}

policy::Sync TestPolicyService::sync(const policy::Scope& scope, std::string actor_id,
                                     std::string device_id, std::string nonce,
                                     std::uint64_t trust_version, std::uint64_t revision,
                                     const std::optional<policy::Bundle>& bundle,
                                     std::uint64_t now) const {
  policy::Sync record;
  record.kind = "policy_sync";
  record.scope = scope;
  record.actor_id = std::move(actor_id);
  record.device_id = std::move(device_id);
  record.nonce = std::move(nonce);
  record.trust_version = trust_version;
  record.revision = revision;
  if (bundle) record.bundle_digest = policy::digest_policy_bundle(*bundle);
  record.device_status = "active";
  record.policy_status = "current";
  record.issued_at = now;
  record.expires_at = now + 30;
  return record;
}

namespace {

template <class Record>
policy::Envelope sign_record(const TestSigner& signer, std::string key_id, std::string_view tag,
                             const Record& record) {
  const auto payload = policy::canonical_record_bytes(record);
  if (!payload) std::abort();
  return signer.sign(std::move(key_id), tag, *payload);
}

}  // namespace

policy::Envelope TestPolicyService::sign_trust(const policy::TrustManifest& manifest) const {
  return sign_record(root, "root-1", policy::domain_tag::kPolicyTrust, manifest);
}

policy::Envelope TestPolicyService::sign_bundle(const policy::Bundle& bundle) const {
  return sign_record(policy_key, "policy-1", policy::domain_tag::kPolicyBundle, bundle);
}

policy::Envelope TestPolicyService::sign_sync(const policy::Sync& sync) const {
  return sign_record(policy_key, "policy-1", policy::domain_tag::kPolicySync, sync);
}

}  // namespace tessaline::testing
