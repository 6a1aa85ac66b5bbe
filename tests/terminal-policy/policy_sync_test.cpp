/*
 * Runs check_trust_manifest and verify_policy_sync on signed envelopes, with a fixed clock and a
 * remembered device state. Trust forms a chain: the root key signs the manifest, the manifest
 * names the policy key, and that key signs both the bundle and the sync record. The builders make
 * records that pass, and each test bends one and compares the resulting word. A refused answer is
 * an error, while an accepted one is an outcome whose code may still say that the policy cannot be
 * used. The checks leave the held state alone and return the new one in the outcome, so a test
 * that needs progress assigns it back.
 */
#include <gtest/gtest.h>

#include "terminal-policy/src/policy_trust.h"
#include "tests/support/policy_signer.h"
#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace policy_sync_test {

using tessaline::test_support::TestSigner;

// Record times are offsets from this value, and it is passed in as the current time, so the real
// clock plays no part.
constexpr std::uint64_t kNow = 1'700'000'100;

class PolicySyncFixture : public ::testing::Test {
 protected:
  TestSigner root{"policy-root"};
  TestSigner policy_key{"policy-signing-key"};
  // Only the root key is trusted from the start; the policy key gains trust through the manifest
  // that lists it.
  TrustedKeys roots = root.trusted_keys("root-1");
  // Stands for what the device remembers. It begins with a scope alone, so no rollback or conflict
  // can arise until a test fills in more.
  boundary::State held{Scope{"tenant-1", "workspace-1"}};

  // Copies the scope from the held state, and its version must stay equal to the trust_version
  // that sync() writes.
  TrustManifest trust() const {
    TrustManifest manifest;
    manifest.kind = "policy_trust";
    manifest.scope = held.scope;
    manifest.version = 5;
    manifest.issued_at = kNow - 100;
    manifest.activates_at = kNow - 100;
    manifest.expires_at = kNow + 86'400;
    manifest.keys = {{"policy-1", policy_key.public_key_hex()}};
    return manifest;
  }
  Bundle bundle() const {
    Bundle value;
    value.kind = "policy_bundle";
    value.scope = held.scope;
    value.revision = 7;
    value.publication_id = "publication-1";
    value.candidate_digest = std::string(64, 'a');
    value.evaluator = "cedar-4.12.0";
    value.schema = "varex-boundary-1";
    value.normalization_version = 1;
    value.policy_source = "permit(principal, action, resource);";
    value.issued_at = kNow - 50;
    value.activates_at = kNow - 50;
    value.expires_at = kNow + 3600;
    return value;
  }
  // Revision and digest are taken from the given bundle, so a changed bundle still matches its
  // record. A test that wants a mismatch has to alter one of the two afterwards. The record lives
  // from kNow - 10 to kNow + 30.
  Sync sync(const Bundle& for_bundle) const {
    Sync value;
    value.kind = "policy_sync";
    value.scope = held.scope;
    value.actor_id = "actor-1";
    value.device_id = "device-1";
    value.nonce = "nonce-1";
    value.trust_version = 5;
    value.revision = for_bundle.revision;
    value.bundle_digest = digest_policy_bundle(for_bundle);
    value.device_status = "active";
    value.policy_status = "current";
    value.issued_at = kNow - 10;
    value.expires_at = kNow + 30;
    return value;
  }
  // Signs the canonical bytes, the only form the verifier accepts. The record must be encodable,
  // as the result is unwrapped directly.
  template <class Record>
  Envelope sign(const TestSigner& signer, std::string key_id, std::string_view tag,
                const Record& record) const {
    return signer.sign(std::move(key_id), tag, canonical_record_bytes(record).value());
  }
  Envelope trust_envelope(const TrustManifest& manifest) const {
    return sign(root, "root-1", domain_tag::kPolicyTrust, manifest);
  }
  std::string trust_code(const TrustManifest& manifest, std::uint64_t now = kNow) const {
    Result<TrustManifest> checked =
        check_trust_manifest(roots, held, now, trust_envelope(manifest));
    return checked ? "ok" : checked.error().message;
  }
  // The nonce parameter is the one the device expects, while the record carries its own. The
  // manifest is always a fresh trust(), so tests of other manifests go through trust_code instead.
  Result<SyncOutcome> run(const Sync& record, const std::optional<Bundle>& with_bundle,
                          std::uint64_t now = kNow, std::string_view nonce = "nonce-1") const {
    std::optional<Envelope> bundle_envelope;
    if (with_bundle)
      bundle_envelope = sign(policy_key, "policy-1", domain_tag::kPolicyBundle, *with_bundle);
    return verify_policy_sync(roots, held, "actor-1", "device-1", nonce, now,
                              trust_envelope(trust()), bundle_envelope,
                              sign(policy_key, "policy-1", domain_tag::kPolicySync, record));
  }
  // The prefix separates a refused answer from an accepted one that carries an unfavourable code.
  std::string outcome_code(const Sync& record, const std::optional<Bundle>& with_bundle,
                           std::uint64_t now = kNow) const {
    Result<SyncOutcome> outcome = run(record, with_bundle, now);
    return outcome ? outcome->code : std::string("refused:").append(outcome.error().message);
  }
};

TEST_F(PolicySyncFixture, TrustManifestChecks) {
  EXPECT_EQ(trust_code(trust()), "ok");
  TrustManifest manifest = trust();
  manifest.kind = "command_grant_trust";
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  manifest = trust();
  // One key is there already, so fifteen more make sixteen, which is the limit. The next one, k15,
  // is the seventeenth.
  for (int i = 0; i < 15; ++i)
    manifest.keys[std::string("k").append(std::to_string(i))] = std::string(64, 'b');
  EXPECT_EQ(trust_code(manifest), "ok");
  manifest.keys["k15"] = std::string(64, 'b');
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  manifest = trust();
  manifest.keys.clear();
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  manifest = trust();
  // A key id may have up to 128 characters; 129 is refused.
  manifest.keys[std::string(128, 'k')] = std::string(64, 'b');
  EXPECT_EQ(trust_code(manifest), "ok");
  manifest.keys[std::string(129, 'k')] = std::string(64, 'b');
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  for (std::size_t length : {63u, 65u}) {
    manifest = trust();
    manifest.keys["short"] = std::string(length, 'b');
    EXPECT_EQ(trust_code(manifest), "invalid_trust");
  }
  manifest = trust();
  // The longest accepted span is measured from issued_at, not from activation or the current time,
  // and one more unit breaks it.
  manifest.expires_at = manifest.issued_at + 31'536'000;
  EXPECT_EQ(trust_code(manifest), "ok");
  manifest.expires_at += 1;
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  manifest = trust();
  // The window is half open: the moment of activation is inside and the moment of expiry is
  // outside.
  EXPECT_EQ(trust_code(manifest, manifest.activates_at), "ok");
  EXPECT_EQ(trust_code(manifest, manifest.expires_at), "invalid_trust");
  manifest.version = 0;
  EXPECT_EQ(trust_code(manifest), "invalid_trust");
  manifest = trust();
  manifest.scope.workspace_id = "other";
  EXPECT_EQ(trust_code(manifest), "invalid_trust");

  // From here the device remembers version 5 and its digest. A lower version is a rollback, a
  // higher one passes, and the same version passes only with the same content.
  held.trust_version = 5;
  held.trust_digest = digest_trust_manifest(trust());
  EXPECT_EQ(trust_code(trust()), "ok");
  manifest = trust();
  manifest.version = 4;
  EXPECT_EQ(trust_code(manifest), "trust_rollback");
  manifest.version = 6;
  EXPECT_EQ(trust_code(manifest), "ok");
  manifest = trust();
  // Moving issued_at by one changes the digest while the version stays 5, and that makes it a
  // conflict.
  manifest.issued_at -= 1;
  EXPECT_EQ(trust_code(manifest), "trust_conflict");
  // The current time is now one behind the last server time, so even the manifest that passed
  // above is refused.
  held.last_server_time = kNow + 1;
  EXPECT_EQ(trust_code(trust()), "trust_rollback");

  // The key id is found but another key made the signature. The held state would still give
  // trust_rollback, so this answer also shows that the signature is checked first.
  Envelope wrong_root = sign(policy_key, "root-1", domain_tag::kPolicyTrust, trust());
  EXPECT_EQ(check_trust_manifest(roots, held, kNow, wrong_root).error().message,
            "invalid_signature");
}

TEST_F(PolicySyncFixture, CurrentPolicyAdvancesTheState) {
  const Bundle current = bundle();
  Result<SyncOutcome> outcome = run(sync(current), current);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->code, "policy_current");
  EXPECT_TRUE(outcome->usable_policy);
  ASSERT_TRUE(outcome->bundle.has_value());
  EXPECT_EQ(outcome->bundle->revision, 7u);
  // The sync record ends at kNow + 30, long before the bundle at kNow + 3600, and the earlier end
  // counts.
  EXPECT_EQ(outcome->expires_at, kNow + 30);
  EXPECT_EQ(outcome->state.trust_version, 5u);
  EXPECT_EQ(outcome->state.trust_digest, digest_trust_manifest(trust()));
  EXPECT_EQ(outcome->state.revision, 7u);
  EXPECT_EQ(outcome->state.bundle_digest, digest_policy_bundle(current));
  // The remembered time is the sync record's issued_at, not the device's own clock.
  EXPECT_EQ(outcome->state.last_server_time, kNow - 10);
}

TEST_F(PolicySyncFixture, RefusedAnswers) {
  const Bundle current = bundle();
  // The change is made before signing, so the signature holds and the code comes from the content.
  // The same helper also runs the neighbouring values that must still be accepted.
  const auto refused = [&](auto change, std::uint64_t now = kNow) {
    Sync record = sync(current);
    change(record);
    return outcome_code(record, current, now);
  };
  EXPECT_EQ(refused([](Sync& s) { s.kind = "policy_bundle"; }), "refused:sync_binding_mismatch");
  EXPECT_EQ(refused([](Sync& s) { s.actor_id = "actor-2"; }), "refused:sync_binding_mismatch");
  EXPECT_EQ(refused([](Sync& s) { s.trust_version = 4; }), "refused:sync_binding_mismatch");
  // Both nonces are empty and therefore equal, yet this is refused: an empty nonce ties the answer
  // to no request.
  Sync empty_nonce = sync(current);
  empty_nonce.nonce = "";
  Result<SyncOutcome> no_nonce = run(empty_nonce, current, kNow, "");
  EXPECT_EQ(no_nonce.error().message, "sync_binding_mismatch");
  // With issued_at at kNow - 10, a lifetime of 60 is the longest allowed, and 61 counts as stale.
  EXPECT_EQ(refused([](Sync& s) { s.expires_at = s.issued_at + 60; }), "policy_current");
  EXPECT_EQ(refused([](Sync& s) { s.expires_at = s.issued_at + 61; }), "refused:stale_sync");
  // An answer issued at this very moment is fine, but one from a single unit ahead is not.
  EXPECT_EQ(refused([](Sync& s) { s.issued_at = kNow; }), "policy_current");
  EXPECT_EQ(refused([](Sync& s) { s.issued_at = kNow + 1; }), "refused:stale_sync");
  EXPECT_EQ(refused([](Sync& s) { s.expires_at = kNow; }), "refused:stale_sync");
  EXPECT_EQ(refused([](Sync& s) { s.policy_status = "Current"; }), "refused:invalid_sync");
  EXPECT_EQ(refused([](Sync& s) { s.device_status = "gone"; }), "refused:invalid_sync");
  // The record was issued at kNow - 10, before the last server time of kNow - 5, so it is older
  // than something already seen. The field goes back to zero afterwards so that the next cases
  // reach the revision checks.
  held.last_server_time = kNow - 5;
  EXPECT_EQ(refused([](Sync&) {}), "refused:stale_sync");
  held.last_server_time = 0;
  held.revision = 8;
  EXPECT_EQ(refused([](Sync&) {}), "refused:policy_rollback");
  held.revision = 7;
  EXPECT_EQ(refused([](Sync&) {}), "policy_current");  // no digest held yet
  held.bundle_digest = digest_policy_bundle(current);
  EXPECT_EQ(refused([](Sync&) {}), "policy_current");
  // Revision 7 is held together with its digest, so an answer for the same revision without a
  // digest contradicts it.
  EXPECT_EQ(refused([](Sync& s) { s.bundle_digest.reset(); }), "refused:policy_conflict");
}

TEST_F(PolicySyncFixture, PolicyCodesOfAcceptedAnswers) {
  const Bundle current = bundle();
  Sync record = sync(current);
  // A quarantined device is not a refused answer: the bundle is withheld, but the state still
  // moves on to revision 7.
  record.device_status = "quarantined";
  Result<SyncOutcome> quarantined = run(record, current);
  EXPECT_EQ(quarantined->code, "device_unavailable");
  EXPECT_FALSE(quarantined->usable_policy);
  EXPECT_FALSE(quarantined->bundle.has_value());
  EXPECT_EQ(quarantined->state.revision, 7u);

  record = sync(current);
  record.policy_status = "revoked";
  Result<SyncOutcome> revoked = run(record, current);
  EXPECT_EQ(revoked->code, "policy_revoked");
  EXPECT_GE(revoked->state.revoked_through, 7u);
  // The revocation is remembered in the state. A later answer that calls revision 7 current is
  // still treated as revoked, while revision 8 lies above the mark and passes.
  held = revoked->state;
  EXPECT_EQ(outcome_code(sync(current), current), "policy_revoked");
  Bundle next = bundle();
  next.revision = 8;
  EXPECT_EQ(outcome_code(sync(next), next), "policy_current");

  // Drops the remembered revocation, which would otherwise decide the cases that follow.
  held = boundary::State{held.scope};
  record = sync(current);
  // Revision 0 gives policy_missing, and that wins over the revoked status. A real revision that
  // arrives without its bundle gives missing_bundle instead.
  record.revision = 0;
  record.policy_status = "revoked";
  EXPECT_EQ(outcome_code(record, std::nullopt), "policy_missing");
  EXPECT_EQ(outcome_code(sync(current), std::nullopt), "missing_bundle");

  // The sync record is built from the changed bundle, so revision and digest agree and the code
  // depends on the bundle's own content.
  const auto bundle_code = [&](auto change) {
    Bundle changed = bundle();
    change(changed);
    Sync for_changed = sync(changed);
    return outcome_code(for_changed, changed);
  };
  EXPECT_EQ(bundle_code([](Bundle& b) { std::swap(b.evaluator, b.schema); }),
            "incompatible_bundle");
  // The policy text may hold 16'384 characters; one more makes the bundle incompatible. This limit
  // is far below that of a whole envelope payload.
  EXPECT_EQ(bundle_code([](Bundle& b) { b.policy_source.assign(16'385, ' '); }),
            "incompatible_bundle");
  EXPECT_EQ(bundle_code([](Bundle& b) { b.policy_source.assign(16'384, ' '); }), "policy_current");
  EXPECT_EQ(bundle_code([](Bundle& b) { b.normalization_version = 2; }), "incompatible_bundle");
  EXPECT_EQ(bundle_code([](Bundle& b) { b.candidate_digest = std::string(64, 'A'); }),
            "policy_current");
  EXPECT_EQ(bundle_code([](Bundle& b) { b.publication_id.clear(); }), "incompatible_bundle");

  // First the revisions differ, 7 against 9, and then the revisions agree but the digest does not.
  // Either one alone is a mismatch.
  Bundle other = bundle();
  other.revision = 9;
  EXPECT_EQ(outcome_code(sync(current), other), "bundle_sync_mismatch");
  record = sync(current);
  record.bundle_digest = std::string(64, '0');
  EXPECT_EQ(outcome_code(record, current), "bundle_sync_mismatch");

  Bundle later = bundle();
  // Activation one unit ahead is too early, while activation at the current moment already counts.
  later.activates_at = kNow + 1;
  later.issued_at = kNow - 50;
  EXPECT_EQ(outcome_code(sync(later), later), "policy_not_active");
  later.activates_at = kNow;
  EXPECT_EQ(outcome_code(sync(later), later), "policy_current");
  Bundle ending = bundle();
  // Expiry at the current moment is already too late. Unlike the quarantined case, the outcome
  // still carries the bundle.
  ending.expires_at = kNow;
  Result<SyncOutcome> expired = run(sync(ending), ending);
  EXPECT_EQ(expired->code, "policy_expired");
  EXPECT_TRUE(expired->bundle.has_value());
  Bundle soon = bundle();
  // Now the bundle ends before the sync record, kNow + 5 against kNow + 30, so its end becomes the
  // outcome's.
  soon.expires_at = kNow + 5;
  EXPECT_EQ(run(sync(soon), soon)->expires_at, kNow + 5);
}

}  // namespace policy_sync_test
}  // namespace
}  // namespace tessaline::policy
