/*
 * Starts from a signed grant that verifies, changes it and compares the code that
 * verify_command_grant returns. The fixture holds a service that makes and signs the records and
 * an expectation that stands for what was requested; a test moves either side or the clock.
 * Changes to a grant go in before signing, so the signature holds and a later check has to refuse.
 * Grants that break two groups of rules at once fix their order: binding, then form, then time.
 * The last part reads packets back from JSON text.
 */
#include "terminal-policy/src/command_grant.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/canonical_text.h"
#include "tests/support/policy_service.h"

namespace tessaline::policy {
namespace {
namespace command_grant_test {

using tessaline::test_support::PolicyService;
constexpr std::uint64_t kNow = PolicyService::kNow;

class CommandGrantVerify : public ::testing::Test {
 protected:
  // Must stay above expect: members are initialised in the order they are declared, and expect is
  // filled from this object.
  PolicyService service;
  // Tests may change this freely, since GoogleTest builds a new fixture object for each test.
  GrantExpectation expect = service.expectation();

  // Folds success and failure into one string, so a table can list "ok" beside the error codes and
  // a failing check prints the code it got.
  std::string verdict(const GrantPacket& packet, std::uint64_t now = kNow) const {
    const Result<VerifiedGrant> verified =
        verify_command_grant(service.context(), service.held(), expect, now, packet);
    return verified ? "ok" : verified.error().message;
  }
  // Applies the change to a fresh copy of the good grant and signs the result. Nothing carries
  // over from one table row to the next, and a changed field is not reported as a bad signature.
  std::string verdict(const std::function<void(command::Grant&)>& change) const {
    command::Grant grant = service.grant();
    change(grant);
    return verdict(service.grant_packet(grant));
  }
};

TEST_F(CommandGrantVerify, SignedGrantVerifiesWithItsTrustState) {
  const command::Grant grant = service.grant();
  const Result<VerifiedGrant> verified = verify_command_grant(
      service.context(), service.held(), expect, kNow, service.grant_packet(grant));
  // Stops the test here on failure, because the lines below read through the result.
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->grant, grant);
  EXPECT_EQ(verified->trust, service.grant_trust());
  EXPECT_EQ(verified->grant_digest, digest_command_grant(grant));
  // The trust state handed back names the version and digest of the trust document and the clock
  // value that was passed in. The consumption check later starts from this state.
  EXPECT_EQ(
      verified->trust_state,
      (GrantTrustState{service.scope, 3, digest_trust_manifest(service.grant_trust()), kNow}));
}

TEST_F(CommandGrantVerify, TrustAndEnvelopeCodesPassThrough) {
  GrantPacket packet = service.grant_packet(service.grant());
  // Picks a character that differs from the present one, whichever it is, so the signature is sure
  // to change.
  packet.trust.signature[0] = packet.trust.signature[0] == '0' ? '1' : '0';
  EXPECT_EQ(verdict(packet), "invalid_signature");
  packet = service.grant_packet(service.grant());
  packet.envelope.key_id = "grant-2";
  EXPECT_EQ(verdict(packet), "untrusted_key");
  // Signed by the root instead of a grant key of the trust document.
  packet = service.grant_packet(service.grant());
  // The key id stays "grant-1", which the trust document knows. The key lookup therefore succeeds
  // and the signature itself has to refuse, unlike the "grant-2" case above.
  packet.envelope =
      service.grant_root.sign_record("grant-1", domain_tag::kCommandGrant, service.grant());
  EXPECT_EQ(verdict(packet), "invalid_signature");
  // The runbook tag does not verify a command grant.
  packet.envelope =
      service.grant_key.sign_record("grant-1", domain_tag::kRunbookGrant, service.grant());
  EXPECT_EQ(verdict(packet), "invalid_signature");
  // "batch": null reads but is not canonical.
  Json with_null = serialize_command_grant(service.grant());
  with_null["batch"] = nullptr;
  std::string text;
  ASSERT_TRUE(canonical_text::write_sorted_compact(with_null, text));
  // Signs the text exactly as written, with the right key and tag. The signature holds, so the
  // refusal comes from comparing the payload with its canonical form.
  packet.envelope = service.grant_key.sign("grant-1", domain_tag::kCommandGrant, text);
  EXPECT_EQ(verdict(packet), "noncanonical_payload");
  // This is 2^53, one above the largest value that FormsAndRanges accepts for device_epoch. It is
  // refused while the payload is read, before the time rules could answer "expired_grant".
  EXPECT_EQ(verdict([](command::Grant& g) { g.issued_at = 9'007'199'254'740'992; }),
            "invalid_payload");
}

TEST_F(CommandGrantVerify, BindingMismatches) {
  GrantPacket packet = service.grant_packet(service.grant());
  // The digest travels beside the signed envelope, so changing it after signing leaves the
  // signature good and shows up as a binding mismatch.
  packet.digest.back() = packet.digest.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(verdict(packet), "grant_binding_mismatch");
  // Plain function pointers are enough here because none of these lambdas captures anything.
  const std::vector<std::pair<const char*, void (*)(command::Grant&)>> changes = {
      {"schema 2", [](command::Grant& g) { g.schema_version = 2; }},
      {"runbook kind", [](command::Grant& g) { g.kind = "terminal_runbook_command_grant"; }},
      {"other workspace", [](command::Grant& g) { g.workspace_id = "workspace-2"; }},
      {"requester", [](command::Grant& g) { g.requester_id = "user-2"; }},
      {"request digest upper", [](command::Grant& g) { g.request_digest = std::string(64, 'A'); }},
      {"revision", [](command::Grant& g) { g.revision = 2; }},
      {"command", [](command::Grant& g) { g.command_digest = std::string(64, '0'); }},
      // An ill-formed and out-of-time grant that is also bound elsewhere.
      {"bound first",
       [](command::Grant& g) {
         // The proposal id breaks the binding, the nonce would give "invalid_grant" and the expiry
         // "expired_grant". Getting the binding code shows that the binding group runs before the
         // other two.
         g.proposal_id = "X";
         g.nonce = "Y";
         g.expires_at = 0;
       }},
  };
  for (const auto& [name, change] : changes)
    EXPECT_EQ(verdict(change), "grant_binding_mismatch") << name;
}

TEST_F(CommandGrantVerify, BatchBinding) {
  // The values are positional: batch id, review digest, plan digest, target id, authority digest,
  // required approvers, approvals, expiry. The expiry of kNow + 200 has to fall inside the window
  // tested at the end, or the first "ok" below would fail.
  BatchContext batch{"ba000000-0000-4000-8000-000000000000",
                     std::string(64, '1'),
                     std::string(64, '2'),
                     "target-1",
                     std::string(64, '3'),
                     1,
                     {{"b0000000-0000-4000-8000-000000000001", std::string(64, '4')}},
                     kNow + 200};
  // Captures batch by reference, so later edits to batch reach the next call without building the
  // lambda again.
  const auto with_batch = [&](command::Grant& g) { g.batch = batch; };
  EXPECT_EQ(verdict(with_batch), "grant_binding_mismatch");  // none expected
  // Copies the four texts at this point. Later edits to batch do not reach the expectation, which
  // is what makes "target-2" a mismatch below.
  expect.batch =
      BatchBinding{batch.batch_id, batch.review_digest, batch.plan_digest, batch.target_id};
  EXPECT_EQ(verdict([](command::Grant&) {}), "grant_binding_mismatch");  // none given
  EXPECT_EQ(verdict(with_batch), "ok");
  // Only the four binding texts are compared; the rest is the batch's form.
  batch.authority_digest = std::string(64, 'A');
  // The four bound texts still match, so the binding check passes and the uppercase digest is left
  // for the form check to refuse.
  EXPECT_EQ(verdict(with_batch), "invalid_grant");
  batch.authority_digest = std::string(64, '3');
  batch.target_id = "target-2";
  EXPECT_EQ(verdict(with_batch), "grant_binding_mismatch");
  batch.target_id = "target-1";
  // Its expiry lies from the grant's expiry to issued_at + 300.
  const command::Grant grant = service.grant();
  // Both ends of the range are included: the grant's own expiry and issued_at + 300 pass, while
  // one second outside either end is refused.
  for (const auto& [expires_at, code] : std::vector<std::pair<std::uint64_t, std::string>>{
           {grant.expires_at, "ok"},
           {grant.expires_at - 1, "invalid_grant"},
           {grant.issued_at + 300, "ok"},
           {grant.issued_at + 301, "invalid_grant"}}) {
    batch.expires_at = expires_at;
    EXPECT_EQ(verdict(with_batch), code) << expires_at;
  }
}

// These changes leave the request binding intact, so a refusal comes from the form or range of the
// changed field. Limits are tested in pairs where possible, such as 16 approvers against 17.
TEST_F(CommandGrantVerify, FormsAndRanges) {
  // A well-formed digest that is not the digest of the trust document, so the "trust digest" case
  // fails on comparison and not on shape.
  const std::string key(64, '5');
  // Builds count votes. With distinct set, vote 10 gets an id ending in 00000000000a; without it,
  // every vote gets the id ending in twelve zeros. The digest character cycles through 0 to 9, so
  // it stays a valid digit beyond ten votes.
  const auto approvals = [](std::size_t count, bool distinct) {
    std::vector<ApprovalReference> list;
    for (std::size_t i = 0; i < count; ++i) {
      char hex[17];  // room for any size_t; the counts here need twelve digits
      std::snprintf(hex, sizeof hex, "%012zx", distinct ? i : 0);
      list.push_back(
          {std::string("a0000000-0000-4000-8000-") + hex, std::string(64, '0' + i % 10)});
    }
    return list;
  };
  // Uses std::function, not a function pointer, because some cases capture the approvals helper or
  // key.
  const std::vector<std::tuple<const char*, std::function<void(command::Grant&)>, const char*>>
      cases = {
          {"upper grant id", [](command::Grant& g) { g.grant_id[0] = 'A'; }, "invalid_grant"},
          {"upper nonce", [](command::Grant& g) { g.nonce[0] = 'A'; }, "invalid_grant"},
          {"65 config digest", [](command::Grant& g) { g.config_digest += "0"; }, "invalid_grant"},
          {"upper policy digest", [](command::Grant& g) { g.policy_digest[0] = 'A'; },
           "invalid_grant"},
          {"issuer bare", [](command::Grant& g) { g.issuer_id = "grant-1"; }, "invalid_grant"},
          {"issuer case", [](command::Grant& g) { g.issuer_id = "grant:Grant-1"; },
           "invalid_grant"},
          {"device epoch max", [](command::Grant& g) { g.device_epoch = 9'007'199'254'740'991; },
           "ok"},
          {"device epoch 0", [](command::Grant& g) { g.device_epoch = 0; }, "invalid_grant"},
          {"target generation 0", [](command::Grant& g) { g.target_generation = 0; },
           "invalid_grant"},
          {"16 approvers",
           [&](command::Grant& g) {
             // The list and the required number move together here and in the next two cases, so
             // the limits 1 and 16 decide and not a difference between the two counts.
             g.approvals = approvals(16, true);
             g.required_approvers = 16;
           },
           "ok"},
          {"17 approvers",
           [&](command::Grant& g) {
             g.approvals = approvals(17, true);
             g.required_approvers = 17;
           },
           "invalid_grant"},
          {"no approvers",
           [](command::Grant& g) {
             g.approvals.clear();
             g.required_approvers = 0;
           },
           "invalid_grant"},
          {"repeated vote",
           [&](command::Grant& g) {
             g.approvals = approvals(2, false);
             // The two votes share an id but carry different digests, so it is the repeated id
             // that counts as a duplicate.
             g.approvals[1].digest = std::string(64, '9');
             g.required_approvers = 2;
           },
           "invalid_grant"},
          {"two approvers, three approvals",
           [&](command::Grant& g) {
             // One vote more than required is refused and not ignored.
             g.approvals = approvals(3, true);
             g.required_approvers = 2;
           },
           "invalid_grant"},
          {"trust version", [](command::Grant& g) { g.trust_version = 2; }, "invalid_grant"},
          {"trust digest", [&](command::Grant& g) { g.trust_digest = key; }, "invalid_grant"},
          // Ill formed and out of time: the form group runs first.
          {"form before time",
           [](command::Grant& g) {
             // Together with the "bound first" case above, this completes the order binding, form,
             // time.
             g.session_id = "s";
             g.expires_at = 0;
           },
           "invalid_grant"},
      };
  for (const auto& [name, change, code] : cases) EXPECT_EQ(verdict(change), code) << name;

  // revision is bound to the request as well as ranged.
  for (const auto& [revision, code] : std::vector<std::pair<std::uint64_t, std::string>>{
           {128, "ok"}, {129, "invalid_grant"}, {0, "invalid_grant"}}) {
    // Moves the expectation along with the grant. If just the grant changed, revision 129 would
    // stop at "grant_binding_mismatch" and never reach the range check.
    expect.revision = revision;
    EXPECT_EQ(verdict([&](command::Grant& g) { g.revision = revision; }), code) << revision;
  }
}

TEST_F(CommandGrantVerify, TimeRules) {
  // Kept unchanged for the last two checks, which move the clock and leave the grant alone.
  const command::Grant base = service.grant();
  // A grant is valid from issued_at up to but not including expires_at, and may last at most 300
  // seconds: "issued now" passes, "expires now" does not.
  const std::vector<std::tuple<const char*, std::function<void(command::Grant&)>, const char*>>
      cases = {
          {"300 s", [](command::Grant& g) { g.expires_at = g.issued_at + 300; }, "ok"},
          {"301 s", [](command::Grant& g) { g.expires_at = g.issued_at + 301; }, "expired_grant"},
          {"issued now", [](command::Grant& g) { g.issued_at = kNow; }, "ok"},
          {"issued after now", [](command::Grant& g) { g.issued_at = kNow + 1; }, "expired_grant"},
          {"expires now", [](command::Grant& g) { g.expires_at = kNow; }, "expired_grant"},
          {"before trust activation",
           [](command::Grant& g) {
             g.issued_at = kNow - 1001;
             g.expires_at = kNow + 1;
           },
           "expired_grant"},
      };
  for (const auto& [name, change, code] : cases) EXPECT_EQ(verdict(change), code) << name;
  // The clock at the grant's issue passes; one second earlier does not.
  EXPECT_EQ(verdict(service.grant_packet(base), base.issued_at), "ok");
  EXPECT_EQ(verdict(service.grant_packet(base), base.issued_at - 1), "expired_grant");
}

TEST(CommandGrantVerifyBatchContext, UpperBoundSaturates) {
  BatchContext batch{"ba000000-0000-4000-8000-000000000000",
                     std::string(64, '1'),
                     std::string(64, '2'),
                     "target-1",
                     std::string(64, '3'),
                     1,
                     {{"b0000000-0000-4000-8000-000000000001", std::string(64, '4')}},
                     std::numeric_limits<std::uint64_t>::max()};
  // A plain sum of the largest value and 300 would wrap round to 299 and refuse this batch. The
  // bound has to stop at the largest value for the check to pass.
  EXPECT_TRUE(check_batch_context(batch, std::numeric_limits<std::uint64_t>::max(),
                                  std::numeric_limits<std::uint64_t>::max()));
  // With zero times the upper bound is 300, far below the batch's expiry, so saturation does not
  // simply let large values through.
  EXPECT_FALSE(check_batch_context(batch, 0, 0));
}

}  // namespace command_grant_test
}  // namespace
}  // namespace tessaline::policy

namespace tessaline::policy {
namespace {
namespace command_grant_test {

TEST(CommandGrantVerifyPackets, ReadAsDelivered) {
  const PolicyService service;
  const GrantPacket grant = service.grant_packet(service.grant());
  // Goes through text and back, so writer and reader have to agree on the members for the result
  // to be equal.
  EXPECT_EQ(read_payload_record<GrantPacket>(serialize_grant_packet(grant).dump()), grant);
  const ConsumptionPacket consumption = service.consumption_packet(service.consumption());
  const Json value = serialize_consumption_packet(consumption);
  EXPECT_EQ(read_payload_record<ConsumptionPacket>(value.dump()), consumption);
  // In array form the position gives the meaning: envelope, trust, digest, and the replayed flag
  // fourth.
  Json array = Json::array({value["envelope"], value["trust"], value["digest"], true});
  EXPECT_TRUE(read_payload_record<ConsumptionPacket>(array.dump())->replayed);
  Json missing = value;
  // A missing replayed flag is an error and not read as false, since the flag decides the outcome
  // of the consumption check before anything else.
  missing.erase("replayed");
  EXPECT_FALSE(read_payload_record<ConsumptionPacket>(missing.dump()));
}

}  // namespace command_grant_test
}  // namespace
}  // namespace tessaline::policy
