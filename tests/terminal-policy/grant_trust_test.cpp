/*
 * Checks when verify_grant_trust accepts a signed key manifest and which error message it gives
 * otherwise. The fixture builds a valid manifest, signs it with the command root and reduces the
 * outcome to "ok" or the message, so a test bends one thing and compares text. Context and held
 * state are read afresh at each verdict, so a change to them lasts until the test undoes it.
 */
#include "terminal-policy/src/grant_trust.h"

#include <gtest/gtest.h>

#include "common/canonical_text.h"
#include "tests/support/policy_signer.h"

namespace tessaline::policy {
namespace {
namespace grant_trust_test {

using tessaline::test_support::TestSigner;

constexpr std::uint64_t kNow = 1'700'000'100;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class GrantTrust : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the signers must stay above context, whose
  // initialiser calls them.
  TestSigner root{"command-root"};
  TestSigner grant_key{"grant-key"};
  TestSigner policy_root{"policy-root"};
  TestSigner policy_key{"policy-key"};
  TestSigner device{"device-key"};
  GrantTrustContext context{root.trusted_keys("root-1"), policy_root.trusted_keys("p-root"),
                            policy_key.trusted_keys("p-key"), device.public_key_hex()};
  GrantTrustState held{Scope{"tenant-1", "workspace-1"}};

  TrustManifest manifest() const {
    TrustManifest value;
    value.kind = "command_grant_trust";
    value.scope = held.scope;
    value.version = 8;
    value.issued_at = kNow - 100;
    value.activates_at = kNow - 100;
    value.expires_at = kNow + 86'400;
    value.keys = {{"grant-1", grant_key.public_key_hex()}};
    return value;
  }
  // The key id is root-1 whoever signs, so passing another signer yields an envelope that names
  // the root without carrying its signature.
  Envelope envelope(const TrustManifest& value, const TestSigner* signer = nullptr) const {
    return (signer ? *signer : root)
        .sign("root-1", domain_tag::kGrantTrust, canonical_record_bytes(value).value());
  }
  std::string verdict(const TrustManifest& value, std::uint64_t now = kNow) const {
    Result<TrustManifest> verified = verify_grant_trust(context, held, now, envelope(value));
    return verified ? "ok" : verified.error().message;
  }
};

TEST_F(GrantTrust, DocumentChecks) {
  EXPECT_EQ(verdict(manifest()), "ok");
  TrustManifest value = manifest();
  value.kind = "policy_trust";
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  value.scope.workspace_id = "workspace-2";
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  value.version = 0;
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  // With grant-1 already present, 31 extras make 32 keys, the most accepted; extra-31 is the 33rd.
  for (int i = 0; i < 31; ++i)
    value.keys[std::string("extra-").append(std::to_string(i))] =
        TestSigner(std::string("k").append(std::to_string(i))).public_key_hex();
  EXPECT_EQ(verdict(value), "ok");
  value.keys["extra-31"] = TestSigner("k31").public_key_hex();
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  value.keys.clear();
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  value.expires_at = value.issued_at + 31'536'000;
  EXPECT_EQ(verdict(value), "ok");
  value.expires_at += 1;
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  // The window is half open: the activation instant is inside, the expiry instant already outside.
  EXPECT_EQ(verdict(value, value.activates_at), "ok");
  EXPECT_EQ(verdict(value, value.expires_at), "invalid_grant_trust");
  value.activates_at = value.issued_at - 1;
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  // The 128-character id stays in the map for the second check, so the 129-character one alone
  // causes that refusal.
  value.keys[std::string(128, 'k')] = TestSigner("long").public_key_hex();
  EXPECT_EQ(verdict(value), "ok");
  value.keys[std::string(129, 'k')] = TestSigner("longer").public_key_hex();
  EXPECT_EQ(verdict(value), "invalid_grant_trust");
  value = manifest();
  value.keys["a.b"] = TestSigner("slash").public_key_hex();
  // A "/" in a key id leaves the document without canonical bytes, so the
  // envelope step refuses it before the key-id rule is reached. The
  // canonical writer refuses such a name, so the text is written with a
  // name of the alphabet in its place ("." sorts where "/" would).
  std::string sorted;
  ASSERT_TRUE(canonical_text::write_sorted_compact(to_json(value), sorted));
  // Both names are five bytes with their quotes, and the quotes keep find from matching inside a
  // longer string.
  sorted.replace(sorted.find("\"a.b\""), 5, "\"a/b\"");
  EXPECT_EQ(
      verify_grant_trust(context, held, kNow, root.sign("root-1", domain_tag::kGrantTrust, sorted))
          .error()
          .message,
      "invalid_payload");
  value = manifest();
  // The same key bytes in upper-case hex are refused: keys must arrive in lower case.
  value.keys["grant-1"] = upper(grant_key.public_key_hex());
  EXPECT_EQ(verdict(value), "invalid_grant_trust");

  context.device_public_key = upper(context.device_public_key);
  EXPECT_EQ(verdict(manifest()), "invalid_grant_trust");
  context.device_public_key = device.public_key_hex();
  for (int i = 0; i < 32; ++i)
    context.grant_roots[std::string("r").append(std::to_string(i))] =
        TestSigner(std::string("root").append(std::to_string(i))).public_key_hex();
  EXPECT_EQ(verdict(manifest()), "invalid_grant_trust");  // 33 roots
  // Having no roots is not reported as a document fault: the envelope's key id is simply not
  // found.
  context.grant_roots.clear();
  EXPECT_EQ(verdict(manifest()), "untrusted_key");
}

TEST_F(GrantTrust, HeldStateRollbackAndConflict) {
  // An equal version is accepted only if the digest matches the held one, so a held version 8
  // without a digest conflicts even with the genuine manifest.
  held.trust_version = 8;
  held.last_server_time = kNow;
  EXPECT_EQ(verdict(manifest()), "grant_trust_conflict");  // no digest held
  held.trust_digest = digest_trust_manifest(manifest());
  EXPECT_EQ(verdict(manifest()), "ok");
  // A time before last_server_time counts as rollback, even for the manifest already held.
  EXPECT_EQ(verdict(manifest(), kNow - 1), "grant_trust_rollback");
  TrustManifest value = manifest();
  value.version = 7;
  EXPECT_EQ(verdict(value), "grant_trust_rollback");
  value = manifest();
  // Version 8 again with another issued_at gives another digest, hence a conflict; raised to 9,
  // the same content is a plain update.
  value.issued_at -= 1;
  EXPECT_EQ(verdict(value), "grant_trust_conflict");
  value.version = 9;
  EXPECT_EQ(verdict(value), "ok");
  EXPECT_EQ(verdict(value, kNow - 1), "grant_trust_rollback");
}

TEST_F(GrantTrust, KeyPurposes) {
  const auto with_grant_key = [&](const std::string& public_key) {
    TrustManifest value = manifest();
    value.keys["grant-2"] = public_key;
    return verdict(value);
  };
  EXPECT_EQ(with_grant_key(policy_root.public_key_hex()), "grant_key_purpose_conflict");
  EXPECT_EQ(with_grant_key(policy_key.public_key_hex()), "grant_key_purpose_conflict");
  EXPECT_EQ(with_grant_key(device.public_key_hex()), "grant_key_purpose_conflict");
  EXPECT_EQ(with_grant_key(root.public_key_hex()), "grant_key_purpose_conflict");
  // The manifest is untouched here; the clash lies between the command roots and the device key.
  context.grant_roots["root-2"] = device.public_key_hex();
  EXPECT_EQ(verdict(manifest()), "grant_key_purpose_conflict");
  context.grant_roots = {{"root-1", upper(root.public_key_hex())}};
  EXPECT_EQ(verdict(manifest()), "grant_key_purpose_conflict");  // verified, then refused
  context.grant_roots = root.trusted_keys("root-1");
  // With the policy sets empty, policy_key has no other purpose in the context, so it may serve as
  // a grant key.
  context.policy_roots.clear();
  context.policy_trust_keys.clear();
  EXPECT_EQ(verdict(manifest()), "ok");
  EXPECT_EQ(with_grant_key(policy_key.public_key_hex()), "ok");
}

TEST_F(GrantTrust, EnvelopeCodesPassThrough) {
  EXPECT_EQ(
      verify_grant_trust(context, held, kNow, envelope(manifest(), &grant_key)).error().message,
      "invalid_signature");
  // The right key signs the right bytes under the policy tag; verification expects the grant tag,
  // so the signature does not match.
  Envelope policy_tagged =
      root.sign("root-1", domain_tag::kPolicyTrust, canonical_record_bytes(manifest()).value());
  EXPECT_EQ(verify_grant_trust(context, held, kNow, policy_tagged).error().message,
            "invalid_signature");
}

}  // namespace grant_trust_test
}  // namespace
}  // namespace tessaline::policy
