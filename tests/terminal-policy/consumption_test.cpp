/*
 * Tests verify_command_consumption, the step after a grant has been verified. The fixture first
 * verifies a grant, then passes the result on with the held policy, the request, a clock and a
 * consumption packet, and compares the code. The grant and the consumption have separate clocks
 * because the trust state from the first step limits the second. Tests change either the signed
 * consumption or what the device holds, covering replay, trust, binding, the dispatch window, the
 * policy, and the agreement between the device's decision and the service's receipt.
 */
#include "terminal-policy/src/consumption.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/policy_service.h"

namespace tessaline::policy {
namespace {
namespace consumption_test {

using tessaline::test_support::PolicyService;
constexpr std::uint64_t kNow = PolicyService::kNow;

class ConsumptionVerify : public ::testing::Test {
 protected:
  // Declared first because the two members below are built from it. Tests change those two and
  // call the service again to restore them.
  PolicyService service;
  SyncedPolicy policy = service.synced_policy();
  GrantTrustContext context = service.context();

  // The time must be one at which the grant verifies, since the value is taken without a check. It
  // uses the context member, so a change that a test makes there reaches this step as well.
  VerifiedGrant grant_at(std::uint64_t now) const {
    return verify_command_grant(context, service.held(), service.expectation(), now,
                                service.grant_packet(service.grant()))
        .value();
  }
  // Verifies a fresh grant at grant_now and the consumption at now. A test that sets now before
  // kNow has to lower grant_now too, or the clock would run backwards and the trust check would
  // refuse first.
  Result<VerifiedConsumption> verify(const ConsumptionPacket& packet, std::uint64_t now = kNow,
                                     std::uint64_t grant_now = kNow) const {
    return verify_command_consumption(
        context, grant_at(grant_now), PolicyService::kConsumeRequestId,
        service.consume_request_digest(), now, policy, service.request(), packet);
  }
  std::string verdict(const ConsumptionPacket& packet, std::uint64_t now = kNow,
                      std::uint64_t grant_now = kNow) const {
    const Result<VerifiedConsumption> verified = verify(packet, now, grant_now);
    return verified ? "ok" : verified.error().message;
  }
  // Changes the good consumption and then has it packed and signed, so the refusal concerns the
  // changed value and not the outer signature.
  std::string verdict(const std::function<void(command::Consumed&)>& change,
                      std::uint64_t now = kNow, std::uint64_t grant_now = kNow) const {
    command::Consumed consumed = service.consumption();
    change(consumed);
    return verdict(service.consumption_packet(consumed), now, grant_now);
  }
  // Swaps the trust document and keeps the signed consumption as it is, so just the relation to
  // the grant's trust document changes.
  ConsumptionPacket under_grant_trust(const TrustManifest& manifest) const {
    ConsumptionPacket packet = service.consumption_packet(service.consumption());
    packet.trust = service.sign_grant_trust(manifest);
    return packet;
  }
  // A policy text both in the held bundle and in the signed authority.
  void use_policy_source(const std::string& text, command::Consumed& consumed) const {
    // Signs the changed authority and then makes the receipt for that same authority, so the two
    // parts of the consumption belong together.
    Authority authority = service.authority();
    authority.policy_source = text;
    consumed.policy_authority = service.sign_authority(authority);
    consumed.policy_receipt = service.service_receipt(authority, service.request());
  }
  // The held state names the bundle by digest, so the digest is computed again after the change.
  // Without it the result would be "stale_consumption_policy" whatever the text says.
  void hold_policy_source(const std::string& text) {
    policy.bundle.policy_source = text;
    policy.state.bundle_digest = digest_policy_bundle(policy.bundle);
  }
};

TEST_F(ConsumptionVerify, SignedGrantAndConsumptionReconcileToAllow) {
  const command::Consumed consumed = service.consumption();
  const Result<VerifiedConsumption> verified = verify(service.consumption_packet(consumed));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->consumed, consumed);
  EXPECT_EQ(verified->receipt.application_decision, "Allow");
  EXPECT_EQ(verified->receipt.code, "allowed");
  EXPECT_EQ(verified->receipt.risk, "observational");
  EXPECT_EQ(verified->receipt, consumed.policy_receipt);
  EXPECT_EQ(verified->consumption_digest, digest_command_consumption(consumed));
  // The consumption keeps the grant's trust state apart from the clock, which moves on to the time
  // of this check, here from kNow to kNow + 3.
  GrantTrustState expected = grant_at(kNow).trust_state;
  expected.last_server_time = kNow + 3;
  EXPECT_EQ(verify(service.consumption_packet(consumed), kNow + 3)->trust_state, expected);
}

TEST_F(ConsumptionVerify, ReplayWinsOverEveryOtherFailure) {
  // An otherwise empty packet: the replay flag is answered before any other part of it is looked
  // at.
  ConsumptionPacket packet{};
  packet.replayed = true;
  EXPECT_EQ(verdict(packet), "consumption_replayed");
  packet = service.consumption_packet(service.consumption());
  packet.replayed = true;
  // Spoils the signature, the trust payload and the digest together, and the clock of 0 below lies
  // before the grant's. The replay code still comes first.
  packet.envelope.signature = "zz";
  packet.trust.payload = "{}";
  packet.digest.clear();
  EXPECT_EQ(verdict(packet, 0), "consumption_replayed");
}

TEST_F(ConsumptionVerify, MustStandUnderTheGrantsTrustDocument) {
  TrustManifest manifest = service.grant_trust();
  // The grant stood under version 3. Version 4 is newer than the grant's and gives the stale code,
  // while version 2 is older and gives the rollback code.
  manifest.version = 4;
  EXPECT_EQ(verdict(under_grant_trust(manifest)), "stale_grant_trust");
  manifest.version = 2;
  EXPECT_EQ(verdict(under_grant_trust(manifest)), "grant_trust_rollback");
  manifest = service.grant_trust();
  // Same version but different content, which is a conflict and neither a newer nor an older
  // document.
  manifest.issued_at -= 1;
  EXPECT_EQ(verdict(under_grant_trust(manifest)), "grant_trust_conflict");
  // The grant was verified at kNow, so a clock one second earlier counts as a rollback even though
  // the document is unchanged.
  EXPECT_EQ(verdict(service.consumption_packet(service.consumption()), kNow - 1),
            "grant_trust_rollback");
  ConsumptionPacket packet = service.consumption_packet(service.consumption());
  packet.envelope.key_id = "grant-9";
  EXPECT_EQ(verdict(packet), "untrusted_key");
}

TEST_F(ConsumptionVerify, BindingRules) {
  ConsumptionPacket packet = service.consumption_packet(service.consumption());
  // Well formed but wrong. The digest lies beside the signed envelope, so the signature still
  // holds.
  packet.digest = std::string(64, '0');
  EXPECT_EQ(verdict(packet), "consumption_binding_mismatch");
  // The last case is an uppercase id, a matter of form, yet it gives the binding code. The grant
  // check differs here and has "invalid_grant" for such cases.
  const std::vector<std::pair<const char*, std::function<void(command::Consumed&)>>> changes = {
      {"schema", [](command::Consumed& c) { c.schema_version = 2; }},
      {"runbook kind", [](command::Consumed& c) { c.kind = "terminal_runbook_command_consumed"; }},
      {"grant id", [](command::Consumed& c) { c.grant_id[0] = '2'; }},
      {"grant digest", [](command::Consumed& c) { c.grant_digest = std::string(64, '0'); }},
      {"authority digest", [](command::Consumed& c) { c.authority_digest = std::string(64, '0'); }},
      {"batch without grant batch",
       [](command::Consumed& c) {
         // The grant carries no batch, so a consumption that brings one does not match it.
         c.batch = BatchContext{"ba000000-0000-4000-8000-000000000000",
                                std::string(64, '1'),
                                std::string(64, '2'),
                                "t",
                                std::string(64, '3'),
                                0,
                                {},
                                0};
       }},
      {"request id", [](command::Consumed& c) { c.request_id[0] = 'd'; }},
      {"upper consumption id", [](command::Consumed& c) { c.consumption_id[0] = 'E'; }},
  };
  for (const auto& [name, change] : changes)
    EXPECT_EQ(verdict(change), "consumption_binding_mismatch") << name;
}

TEST_F(ConsumptionVerify, DispatchWindow) {
  // Supplies the issue and expiry times against which the window cases are set.
  const command::Grant grant = service.grant();
  // The two numbers are the clock for the consumption and the clock for the grant. A window may
  // last 15 seconds, the clock must be before the deadline, and the whole window must lie inside
  // the grant's lifetime.
  const std::vector<std::tuple<const char*, std::function<void(command::Consumed&)>, std::uint64_t,
                               std::uint64_t, const char*>>
      cases = {
          {"15 s", [](command::Consumed& c) { c.dispatch_deadline = c.issued_at + 15; }, kNow, kNow,
           "ok"},
          {"16 s", [](command::Consumed& c) { c.dispatch_deadline = c.issued_at + 16; }, kNow, kNow,
           "stale_consumption"},
          {"now at deadline", [](command::Consumed& c) { c.dispatch_deadline = kNow; }, kNow, kNow,
           "stale_consumption"},
          {"issued after now", [](command::Consumed& c) { c.issued_at = kNow + 1; }, kNow, kNow,
           "stale_consumption"},
          {"issued before the grant",
           [&](command::Consumed& c) {
             // This window lasts 14 seconds, from one second before the grant to 13 after it, so
             // the 15 second limit is not what refuses it.
             c.issued_at = grant.issued_at - 1;
             c.dispatch_deadline = grant.issued_at + 13;
           },
           kNow - 10, kNow - 15, "stale_consumption"},
          {"issued with the grant",
           [&](command::Consumed& c) {
             // The same deadline with the issue one second later is accepted, so a consumption may
             // be issued in the same second as its grant.
             c.issued_at = grant.issued_at;
             c.dispatch_deadline = grant.issued_at + 13;
           },
           kNow - 10, kNow - 15, "ok"},
          {"deadline at grant expiry",
           [&](command::Consumed& c) {
             // A 10 second window that ends exactly when the grant does. The clock stands 5
             // seconds before that end, so the window is still open.
             c.issued_at = grant.expires_at - 10;
             c.dispatch_deadline = grant.expires_at;
           },
           grant.expires_at - 5, kNow, "ok"},
          {"deadline after grant expiry",
           [&](command::Consumed& c) {
             // Now the window lasts 11 seconds and ends one second after the grant, which is the
             // sole difference from the case above.
             c.issued_at = grant.expires_at - 10;
             c.dispatch_deadline = grant.expires_at + 1;
           },
           grant.expires_at - 5, kNow, "stale_consumption"},
      };
  for (const auto& [name, change, now, grant_now, code] : cases)
    EXPECT_EQ(verdict(change, now, grant_now), code) << name;
}

TEST_F(ConsumptionVerify, PolicyMustBeTheHeldAndTheGrantedOne) {
  // Leaves the consumption as it is, so the cases that use it depend on what the device holds.
  const auto fresh = [](command::Consumed&) {};
  // The consumption's policy trust document verifies under the roots but
  // holds another key than the device's held policy trust keys.
  context.policy_trust_keys["policy-2"] = service.device.public_key_hex();
  EXPECT_EQ(verdict(fresh), "stale_consumption_policy");
  // Restored before the next case, or the extra key would go on causing the same code and hide
  // what is tested.
  context = service.context();

  // Refusal begins at 7, and 6 leaves the policy usable, which pins the limit to a single step.
  policy.state.revoked_through = 7;
  EXPECT_EQ(verdict(fresh), "stale_consumption_policy");
  policy.state.revoked_through = 6;
  EXPECT_EQ(verdict(fresh), "ok");

  // Without a held trust digest the policy trust check itself refuses.
  policy.state.trust_digest.reset();
  EXPECT_EQ(verdict(fresh), "trust_conflict");
  policy = service.synced_policy();
  // The bundle itself is unchanged, but the digest in the held state no longer names it.
  policy.state.bundle_digest = std::string(64, '0');
  EXPECT_EQ(verdict(fresh), "stale_consumption_policy");
  policy = service.synced_policy();

  // The bundle's own window at now.
  const Bundle bundle = service.bundle();
  // Activation at exactly kNow counts as active. The digest is computed again after each of these
  // edits, so the window decides and not a digest mismatch.
  policy.bundle.activates_at = kNow;
  policy.state.bundle_digest = digest_policy_bundle(policy.bundle);
  EXPECT_EQ(verdict(fresh), "ok");
  policy.bundle.activates_at = kNow + 1;
  policy.state.bundle_digest = digest_policy_bundle(policy.bundle);
  EXPECT_EQ(verdict(fresh), "stale_consumption_policy");
  // Puts the activation time back so that the expiry is the one thing wrong. An expiry at exactly
  // kNow counts as expired.
  policy.bundle.activates_at = bundle.activates_at;
  policy.bundle.expires_at = kNow;
  policy.state.bundle_digest = digest_policy_bundle(policy.bundle);
  EXPECT_EQ(verdict(fresh), "stale_consumption_policy");
  policy = service.synced_policy();

  // The authority names the grant's target and the bundle's policy text.
  EXPECT_EQ(verdict([&](command::Consumed& c) {
              Authority authority = service.authority();
              std::get<boundary::Target>(authority.target).revision_id[0] = 'a';
              c.policy_authority = service.sign_authority(authority);
            }),
            "stale_consumption_policy");
  // A target of another type is refused although it names the grant's own device and session.
  EXPECT_EQ(verdict([&](command::Consumed& c) {
              Authority authority = service.authority();
              authority.target = LocalTarget{2,
                                             "local_shell",
                                             service.scope,
                                             "bb000000-0000-4000-8000-000000000000",
                                             1,
                                             "user-1",
                                             service.grant().device_id,
                                             service.grant().session_id,
                                             "development"};
              c.policy_authority = service.sign_authority(authority);
            }),
            "stale_consumption_policy");
  // Just the signed side gets the new text, while the held bundle keeps the old one. The same text
  // is accepted in the next test, where both sides have it.
  EXPECT_EQ(verdict([&](command::Consumed& c) {
              use_policy_source("permit(principal, action, resource);", c);
            }),
            "stale_consumption_policy");

  // Codes of the policy trust check reach the caller unchanged.
  EXPECT_EQ(verdict([&](command::Consumed& c) {
              TrustManifest manifest = service.policy_trust();
              manifest.version = 4;
              c.policy_trust = service.sign_policy_trust(manifest);
            }),
            "trust_rollback");
  // The inner signature is spoiled before the consumption is signed, so the outer signature holds
  // and the code comes from the authority check.
  EXPECT_EQ(verdict([&](command::Consumed& c) { c.policy_authority.signature[5] ^= 1; }),
            "invalid_signature");
}

TEST_F(ConsumptionVerify, DeviceAndServiceMustAgreeOnAllow) {
  // The device works out the risk itself, and "observational" is the value in the good case, so a
  // receipt that says otherwise is a disagreement.
  EXPECT_EQ(verdict([](command::Consumed& c) { c.policy_receipt.risk = "mutating"; }),
            "native_server_policy_disagreement");
  // In Cedar a matching forbid wins over a permit, so this text denies the command although its
  // first statement allows it.
  const std::string forbid =
      "permit(principal, action, resource);\nforbid(principal, action, resource) when { "
      "context.kind == \"command\" };";
  // Device and authority now hold the same text, so the policy is not stale. It is refused because
  // the outcome is not an allow, and matching texts alone do not suffice.
  hold_policy_source(forbid);
  EXPECT_EQ(verdict([&](command::Consumed& c) { use_policy_source(forbid, c); }),
            "native_server_policy_disagreement");
  const std::string allow = "permit(principal, action, resource);";
  // The control for the case above: the same steps with a text that permits give "ok", so
  // replacing the policy text is not itself the cause of the refusal.
  hold_policy_source(allow);
  EXPECT_EQ(verdict([&](command::Consumed& c) { use_policy_source(allow, c); }), "ok");
}

}  // namespace consumption_test
}  // namespace
}  // namespace tessaline::policy
