/*
 * Checks that a signed runbook grant, and the consumption that later spends it, are accepted only
 * when they fit the request, the trust roots and the accepted policy. The tests start from
 * matching records made by the service fixture, change a value, have the packet built again and
 * compare the verifier's error code. A consumption is verified against a grant that has already
 * been verified, so the consumption helpers run the grant check first. The helpers read the
 * fixture's request and accepted policy at call time, so a test that edits these members changes
 * what later calls in it expect.
 */
#include "terminal-policy/src/runbook_grant.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/policy_service.h"

namespace tessaline::policy {
namespace {
namespace runbook_grant_test {

using tessaline::test_support::PolicyService;
// The verifiers take the time as an argument, so this fixed value keeps the expiry and deadline
// rows independent of the wall clock.
constexpr std::uint64_t kNow = PolicyService::kNow;

class RunbookGrantVerify : public ::testing::Test {
 protected:
  PolicyService service;
  // This and the two members below are initialized from service, so service has to stay declared
  // before them.
  GrantTrustContext roots = service.context();
  RunbookGrantRequest request = service.runbook_request();
  SyncedPolicy accepted = service.synced_policy();

  // The packet is built from the grant passed in, after the caller's changes. Held trust and
  // request come from the fixture, so a row can make the grant disagree with them.
  Result<VerifiedRunbookGrant> verify_grant(const runbook::Grant& grant,
                                            std::uint64_t now = kNow) const {
    return verify_runbook_grant(roots, service.held(), request, now,
                                service.runbook_grant_packet(grant));
  }
  // Starts from a fresh grant on each call, so the changes of one row never reach the next.
  // Success becomes "ok", which lets a table compare a single string.
  std::string grant_verdict(const std::function<void(runbook::Grant&)>& change) const {
    runbook::Grant grant = service.runbook_grant();
    change(grant);
    const Result<VerifiedRunbookGrant> verified = verify_grant(grant);
    return verified ? "ok" : verified.error().message;
  }
  // The time given here reaches only the consumption check; the grant is verified at kNow, and
  // value() relies on the unchanged fixture grant passing. service.request() is the boundary
  // request to be run, not the request member, which verify_grant uses.
  std::string consumption_verdict(const ConsumptionPacket& packet, std::uint64_t now = kNow) const {
    const Result<VerifiedRunbookConsumption> verified = verify_runbook_consumption(
        roots, verify_grant(service.runbook_grant()).value(), PolicyService::kConsumeRequestId,
        service.consume_request_digest(), now, accepted, service.request(), packet);
    return verified ? "ok" : verified.error().message;
  }
  // Applies the change before packing, so the packet carries the changed consumption. The rules on
  // the packet itself, such as replay and trust version, go through the other overload.
  std::string consumption_verdict(const std::function<void(runbook::Consumed&)>& change,
                                  std::uint64_t now = kNow) const {
    runbook::Consumed consumed = service.runbook_consumption();
    change(consumed);
    return consumption_verdict(service.runbook_consumption_packet(consumed), now);
  }
};

// The unchanged pair has to pass, or the refusals in the other tests would prove nothing about the
// value they change.
TEST_F(RunbookGrantVerify, GrantAndConsumptionVerify) {
  const runbook::Grant grant = service.runbook_grant();
  const Result<VerifiedRunbookGrant> verified = verify_grant(grant);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->grant, grant);
  EXPECT_EQ(verified->digest, digest_runbook_grant(grant));
  EXPECT_EQ(verified->trust_state.last_server_time, kNow);
  EXPECT_EQ(verified->roots_value, service.device.public_key_hex());

  const runbook::Consumed consumed = service.runbook_consumption();
  const Result<VerifiedRunbookConsumption> consumption = verify_runbook_consumption(
      roots, *verified, PolicyService::kConsumeRequestId, service.consume_request_digest(), kNow,
      accepted, service.request(), service.runbook_consumption_packet(consumed));
  ASSERT_TRUE(consumption) << consumption.error().message;
  EXPECT_EQ(consumption->receipt.code, "allowed");
  EXPECT_EQ(consumption->receipt.risk, "observational");
  EXPECT_EQ(consumption->consumption_digest, digest_runbook_consumption(consumed));
  // This digest covers the boundary request handed to the verifier, while the consume request is
  // bound separately by its id and digest arguments.
  EXPECT_EQ(consumption->request_digest, digest_boundary_request(service.request()));
  EXPECT_EQ(consumption->verified_at, kNow);
}

// The conversion keeps the runbook's own kind, so the result still differs from an ordinary
// command grant by that one field. Comparing whole structs makes the test fail if a shared field
// is not copied.
TEST_F(RunbookGrantVerify, ToCommandGrantCopiesTheSharedFields) {
  const runbook::Grant grant = service.runbook_grant();
  command::Grant expected = service.grant();
  expected.kind = grant.kind;
  EXPECT_EQ(to_command_grant(grant), expected);
}

// The rows step just outside a bound where there is one: 128 for the command index, 0 and 129 for
// the runbook revision, 301 seconds for the lifetime. The time of 2^53 is one more than the
// largest integer that JSON readers using doubles keep exact, and it gives a payload error instead
// of a mismatch.
TEST_F(RunbookGrantVerify, GrantSourceRules) {
  const std::vector<std::tuple<const char*, std::function<void(runbook::Grant&)>, const char*>>
      cases = {
          {"revision 2", [](runbook::Grant& g) { g.revision = 2; },
           "runbook_grant_source_mismatch"},
          {"command index 128", [](runbook::Grant& g) { g.source.command_index = 128; },
           "runbook_grant_source_mismatch"},
          {"runbook revision 0", [](runbook::Grant& g) { g.source.runbook_revision = 0; },
           "runbook_grant_source_mismatch"},
          {"runbook revision 129", [](runbook::Grant& g) { g.source.runbook_revision = 129; },
           "runbook_grant_source_mismatch"},
          {"upper runbook id", [](runbook::Grant& g) { g.source.runbook_id[0] = 'A'; },
           "runbook_grant_source_mismatch"},
          {"upper step digest", [](runbook::Grant& g) { g.source.step_digest[0] = 'A'; },
           "runbook_grant_source_mismatch"},
          {"other source", [](runbook::Grant& g) { g.source.step_id = "step-2"; },
           "runbook_grant_source_mismatch"},
          {"conditions", [](runbook::Grant& g) { g.conditions_digest = std::string(64, '0'); },
           "runbook_grant_source_mismatch"},
          {"session", [](runbook::Grant& g) { g.session_id[0] = '6'; },
           "runbook_grant_source_mismatch"},
          {"policy generation", [](runbook::Grant& g) { g.policy_generation = 8; },
           "runbook_grant_source_mismatch"},
          {"issued at 2^53", [](runbook::Grant& g) { g.issued_at = 9'007'199'254'740'992; },
           "invalid_payload"},
          {"command kind", [](runbook::Grant& g) { g.kind = "terminal_command_grant"; },
           "grant_binding_mismatch"},
          {"bare issuer", [](runbook::Grant& g) { g.issuer_id = "grant-1"; }, "invalid_grant"},
          {"301 s", [](runbook::Grant& g) { g.expires_at = g.issued_at + 301; }, "expired_grant"},
      };
  for (const auto& [name, change, code] : cases) EXPECT_EQ(grant_verdict(change), code) << name;
  // Index 127 and runbook revision 128 are the largest accepted.
  runbook::Grant grant = service.runbook_grant();
  grant.source.command_index = 127;
  grant.source.runbook_revision = 128;
  // The request has to move with the grant, because a source that differs from the requested one
  // is refused even when it is in range, as the "other source" row shows.
  request.source = grant.source;
  EXPECT_TRUE(verify_grant(grant));
  // Puts the fixture's request back, so that the batch set next is the only difference left.
  request = service.runbook_request();
  // The request itself must be for revision 1 without batch.
  request.expect.batch = BatchBinding{};
  // The change is empty on purpose: the grant is the one that verifies elsewhere, and the refusal
  // comes from the request alone.
  EXPECT_EQ(grant_verdict([](runbook::Grant&) {}), "runbook_grant_source_mismatch");
}

TEST_F(RunbookGrantVerify, ConsumptionRules) {
  // Everything except the flag is left at its default, so getting the replay code shows that the
  // flag is decided before the missing contents are looked at.
  ConsumptionPacket replayed{};
  replayed.replayed = true;
  EXPECT_EQ(consumption_verdict(replayed), "consumption_replayed");

  // The two versions lie on either side of the one in use: 4 is newer, so the held trust is stale,
  // and 2 is older, so the packet is a rollback. The consumption inside the packet stays
  // unchanged.
  TrustManifest newer = service.grant_trust();
  newer.version = 4;
  ConsumptionPacket packet = service.runbook_consumption_packet(service.runbook_consumption());
  packet.trust = service.sign_grant_trust(newer);
  EXPECT_EQ(consumption_verdict(packet), "stale_grant_trust");
  newer.version = 2;
  packet.trust = service.sign_grant_trust(newer);
  EXPECT_EQ(consumption_verdict(packet), "grant_trust_rollback");

  // A dispatch window of 15 seconds passes and 16 does not. A deadline equal to the current time
  // already counts as missed. The last row alters only the receipt, so its risk no longer agrees
  // with what the device works out itself.
  const std::vector<std::tuple<const char*, std::function<void(runbook::Consumed&)>, const char*>>
      cases = {
          {"15 s", [](runbook::Consumed& c) { c.dispatch_deadline = c.issued_at + 15; }, "ok"},
          {"16 s", [](runbook::Consumed& c) { c.dispatch_deadline = c.issued_at + 16; },
           "stale_consumption"},
          {"now at deadline", [](runbook::Consumed& c) { c.dispatch_deadline = kNow; },
           "stale_consumption"},
          {"command kind", [](runbook::Consumed& c) { c.kind = "terminal_command_consumed"; },
           "runbook_consumption_binding_mismatch"},
          {"other source", [](runbook::Consumed& c) { c.source.command_index = 1; },
           "runbook_consumption_binding_mismatch"},
          {"review", [](runbook::Consumed& c) { c.review_digest = std::string(64, '0'); },
           "runbook_consumption_binding_mismatch"},
          {"mutating receipt", [&](runbook::Consumed& c) { c.policy_receipt.risk = "mutating"; },
           "native_server_policy_disagreement"},
      };
  for (const auto& [name, change, code] : cases)
    EXPECT_EQ(consumption_verdict(change), code) << name;

  // Roots changed under the accepted policy: refused before the authority.
  accepted.policy_roots["policy-root-2"] = service.device.public_key_hex();
  // The authority payload is ruined too, so this code can only appear if the roots are compared
  // first. It stays at the end of the test because the accepted policy keeps the extra root.
  EXPECT_EQ(consumption_verdict([](runbook::Consumed& c) { c.policy_authority.payload = "{}"; }),
            "runbook_policy_roots_changed");
}

// The refusal under test comes after the policy checks, so the bundle, its digest, the authority
// and the receipt are all rebuilt to agree with each other.
TEST_F(RunbookGrantVerify, OnlyObservationalOperationsRun) {
  // A kubectl rollout against a development target is "mutating": the
  // device and the service agree on Allow, and the runbook still refuses.
  Authority authority = service.authority();
  // A reference, so the new classification lands in the authority itself; the command later copies
  // the same target. With a copy here the two would differ.
  auto& target = std::get<boundary::Target>(authority.target);
  target.classification = "development";
  authority.adapter = Adapter{"kubectl-static-v1",
                              "/usr/local/bin/kubectl",
                              std::string(64, '1'),
                              "/",
                              {},
                              "/etc/kube/config",
                              std::string(64, '2'),
                              "static-token-no-exec",
                              "credential:cluster-1"};
  // Permits every request, so the policy text cannot be the cause of the refusal. The authority
  // and the accepted bundle must carry the same text.
  const std::string permit = "permit(principal, action, resource);";
  authority.policy_source = permit;
  accepted.bundle.policy_source = permit;
  // Has to follow the change of the policy source, or the state would still hold the digest of the
  // former bundle.
  accepted.state.bundle_digest = digest_policy_bundle(accepted.bundle);
  boundary::CommandOperation command;
  command.adapter = *authority.adapter;
  command.argv = {"--kubeconfig", "/etc/kube/config", "--server",   target.endpoint,
                  "rollout",      "restart",          "deployment", "web"};
  command.target = target;
  command.timeout_seconds = 30;
  command.output_limit_bytes = 4096;
  // The command is copied here, so its fields must be complete before this line.
  const boundary::Request mutating{1, command, std::nullopt};

  runbook::Consumed consumed = service.runbook_consumption();
  consumed.policy_authority = service.sign_authority(authority);
  consumed.policy_receipt = service.service_receipt(authority, mutating);
  // Guards the test's meaning: if the service denied the command, the refusal below could come
  // from the policy and not from the runbook rule.
  ASSERT_EQ(consumed.policy_receipt.code, "allowed");
  const Result<VerifiedRunbookConsumption> verified = verify_runbook_consumption(
      roots, verify_grant(service.runbook_grant()).value(), PolicyService::kConsumeRequestId,
      service.consume_request_digest(), kNow, accepted, mutating,
      service.runbook_consumption_packet(consumed));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, "runbook_operation_unavailable");
}

}  // namespace runbook_grant_test
}  // namespace
}  // namespace tessaline::policy
