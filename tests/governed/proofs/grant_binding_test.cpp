// The binding of a runbook grant to the request it answers: the
// expectation handed to grant verification and the final comparison, one
// changed member at a time, with the edges of the issue window and of the
// approval list.
#include "src/governed/proofs/grant_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace grant_binding_test {

using test_support::message;

// Base time for the issue window. The tests write its edges as offsets from here: -1 and +121
// seconds are refused, 0 and +120 are accepted, and grant_for uses +30, which lies well inside.
constexpr std::uint64_t kIssuedAt = 1'700'000'000;

// Gives a string with the length and lower-case alphabet of a SHA-256 digest in hex. Different
// members get different characters, so a comparison that reads the wrong member does not pass by
// luck.
std::string hex(char c) {
  return std::string(64, c);
}

// The values are given by position, so they must follow the member order of policy::Source.
// Swapping two of the strings would still compile and would bind a different step.
policy::Source step_source() {
  return {"6f1c8a52-3d4e-4f60-8a71-92b3c4d5e6f7",
          1,
          hex('1'),
          "plan-a",
          hex('2'),
          "step-a",
          hex('3'),
          0,
          hex('4')};
}

// Builds the verified request by hand, without a signature, because the tests here concern what
// happens after verification. Each call returns a fresh object, which lets the wrap-around case
// change its own copy.
VerifiedGrantRequest verified_request() {
  terminal_runbook::GrantRequest r;
  r.schema_version = 1;
  r.kind = std::string(terminal_runbook::kGrantRequestKind);
  r.tenant_id = "tenant-1";
  r.workspace_id = "workspace-1";
  r.request_id = "0b8e3c1a-2f4d-4e5a-9b6c-7d8e9f0a1b2c";
  r.device_id = "1c9f4d2b-3a5e-4f6b-8c7d-8e9f0a1b2c3d";
  r.issued_at = kIssuedAt;
  r.proposal_id = "2d0a5e3c-4b6f-4a7c-9d8e-9f0a1b2c3d4e";
  r.review_digest = hex('5');
  r.authority_digest = hex('6');
  r.source = step_source();
  r.source_state_digest = hex('7');
  r.conditions_digest = hex('8');
  r.requester_id = "user-1";
  r.session_id = "3e1b6f4d-5c7a-4b8d-8e9f-0a1b2c3d4e5f";
  r.command_digest = hex('9');
  r.target_binding_id = "binding-1";
  r.accepted_revision_id = "revision-1";
  r.target_generation = 4;
  r.policy_revision_id = "policy-revision-1";
  r.policy_digest = hex('a');
  r.policy_generation = 2;
  r.config_digest = hex('b');
  r.rules_digest = hex('c');
  r.registry_digest = hex('d');
  r.required_approvers = 2;
  // Three approvals are listed although two are required, so a grant can carry two of them and
  // still leave one out.
  r.approvals = {{"vote-1", hex('e')}, {"vote-2", hex('f')}, {"vote-3", hex('0')}};
  // The middle value is 32 times c followed by 32 times d. It has digest length but equals neither
  // the rules digest (64 times c) nor the registry digest (64 times d). Moving r is fine here
  // because the later values do not read it.
  return {std::move(r), hex('c').substr(0, 32) + hex('d').substr(0, 32), hex('7')};
}

// The grant the service would issue for the request, as verification
// hands it back.
policy::VerifiedRunbookGrant grant_for(const VerifiedGrantRequest& verified) {
  const terminal_runbook::GrantRequest& r = verified.request;
  policy::runbook::Grant g;
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.tenant_id = r.tenant_id;
  g.workspace_id = r.workspace_id;
  g.grant_id = "4f2c7a5e-6d8b-4c9e-9f0a-1b2c3d4e5f60";
  g.request_id = r.request_id;
  // The digest comes from the wrapper around the request, since a request cannot contain its own
  // digest.
  g.request_digest = verified.request_digest;
  g.issuer_id = "issuer-1";
  g.requester_id = r.requester_id;
  g.device_id = r.device_id;
  g.session_id = r.session_id;
  g.proposal_id = r.proposal_id;
  // The request supplies no revision to copy. A grant for it is always revision 1 here, the same
  // number the expectation test demands.
  g.revision = 1;
  g.review_digest = r.review_digest;
  g.command_digest = r.command_digest;
  g.target_binding_id = r.target_binding_id;
  g.accepted_revision_id = r.accepted_revision_id;
  g.target_generation = r.target_generation;
  g.policy_revision_id = r.policy_revision_id;
  g.policy_digest = r.policy_digest;
  g.policy_generation = r.policy_generation;
  g.config_digest = r.config_digest;
  g.authority_digest = r.authority_digest;
  g.rules_digest = r.rules_digest;
  g.registry_digest = r.registry_digest;
  g.required_approvers = r.required_approvers;
  g.approvals = r.approvals;
  g.nonce = "nonce-1";
  // Both times derive from the request, not from kIssuedAt, so they move with it. With the default
  // request the grant is issued at 1,700,000,030 and expires at 1,700,000,300, which is 270
  // seconds later.
  g.issued_at = r.issued_at + 30;
  g.expires_at = r.issued_at + 300;
  g.source = r.source;
  g.source_state_digest = r.source_state_digest;
  g.conditions_digest = r.conditions_digest;
  policy::VerifiedRunbookGrant verified_grant;
  verified_grant.grant = std::move(g);
  // This is not a hash of the grant above. The unchanged grant is still expected to match, so
  // these tests do not depend on the grant's own digest.
  verified_grant.digest = hex('1');
  // Ties the grant to the key that verified the request. The last row of the refusal table changes
  // this value and leaves the grant itself untouched.
  verified_grant.roots_value = verified.device_public_hex;
  return verified_grant;
}

TEST(GrantStateStoreBinding, TheExpectationCarriesTheRequestsTermsForRevisionOne) {
  const VerifiedGrantRequest verified = verified_request();
  const policy::Scope scope{"tenant-1", "workspace-1"};
  // The scope repeats the tenant and workspace of the request. Any other pair yields an error
  // instead of an expectation, as the next test shows.
  const auto expected = expected_runbook_grant_binding(verified, scope);
  ASSERT_TRUE(expected) << message(expected);
  const terminal_runbook::GrantRequest& r = verified.request;
  EXPECT_EQ(expected->expect.scope, scope);
  EXPECT_EQ(expected->expect.requester_id, r.requester_id);
  EXPECT_EQ(expected->expect.device_id, r.device_id);
  EXPECT_EQ(expected->expect.request_id, r.request_id);
  EXPECT_EQ(expected->expect.request_digest, verified.request_digest);
  EXPECT_EQ(expected->expect.proposal_id, r.proposal_id);
  EXPECT_EQ(expected->expect.review_digest, r.review_digest);
  EXPECT_EQ(expected->expect.command_digest, r.command_digest);
  // Revision and batch are not terms of the request: the expectation fixes them at 1 and false, so
  // a grant for a later revision or a batch does not fit it.
  EXPECT_EQ(expected->expect.revision, 1u);
  EXPECT_FALSE(expected->expect.batch);
  EXPECT_EQ(expected->source, r.source);
  EXPECT_EQ(expected->source_state_digest, r.source_state_digest);
  EXPECT_EQ(expected->conditions_digest, r.conditions_digest);
  EXPECT_EQ(expected->authority_digest, r.authority_digest);
  EXPECT_EQ(expected->session_id, r.session_id);
  EXPECT_EQ(expected->target_binding_id, r.target_binding_id);
  EXPECT_EQ(expected->accepted_revision_id, r.accepted_revision_id);
  EXPECT_EQ(expected->policy_revision_id, r.policy_revision_id);
  EXPECT_EQ(expected->policy_digest, r.policy_digest);
  EXPECT_EQ(expected->config_digest, r.config_digest);
  EXPECT_EQ(expected->policy_generation, r.policy_generation);
}

TEST(GrantStateStoreBinding, AnotherTenantOrWorkspaceHasNoExpectation) {
  const VerifiedGrantRequest verified = verified_request();
  // The third scope differs from the right one only in a capital W, so identifiers are compared
  // with case and not folded.
  for (const policy::Scope& scope :
       {policy::Scope{"tenant-2", "workspace-1"}, policy::Scope{"tenant-1", "workspace-2"},
        policy::Scope{"tenant-1", "Workspace-1"}}) {
    // All three mismatches give the same sentence, which does not say whether tenant or workspace
    // was wrong. The streamed scope names the failing case.
    EXPECT_EQ(message(expected_runbook_grant_binding(verified, scope)),
              "Refresh the exact original runbook command, current source conditions and "
              "independent review authority.")
        << scope.tenant_id << "/" << scope.workspace_id;
  }
}

TEST(GrantStateStoreBinding, EveryBoundMemberMustMatch) {
  const VerifiedGrantRequest verified = verified_request();
  // The unchanged grant has to match first. Otherwise every row below could be refused for some
  // unrelated reason and the table would prove nothing.
  ASSERT_TRUE(same_grant_binding(verified, grant_for(verified)));
  using Change = std::function<void(policy::VerifiedRunbookGrant&)>;
  // Each row changes one thing. Many digests take the value of a neighbour: review_digest becomes
  // 6, which is the authority digest, and authority_digest becomes 5, which is the review digest.
  // A check that merely looked for a known value, or compared the wrong pair, would let such a row
  // through. A newly bound member needs a row here and a copy in grant_for.
  const std::pair<const char*, Change> changes[] = {
      {"tenant_id", [](auto& v) { v.grant.tenant_id = "tenant-2"; }},
      {"workspace_id", [](auto& v) { v.grant.workspace_id = "workspace-2"; }},
      {"device_id", [](auto& v) { v.grant.device_id.back() = 'e'; }},
      {"request_id", [](auto& v) { v.grant.request_id.back() = 'd'; }},
      {"request_digest", [](auto& v) { v.grant.request_digest = hex('c'); }},
      {"proposal_id", [](auto& v) { v.grant.proposal_id.back() = 'f'; }},
      {"review_digest", [](auto& v) { v.grant.review_digest = hex('6'); }},
      {"authority_digest", [](auto& v) { v.grant.authority_digest = hex('5'); }},
      {"source.command_index", [](auto& v) { v.grant.source.command_index = 1; }},
      {"source.step_digest", [](auto& v) { v.grant.source.step_digest = hex('5'); }},
      {"source_state_digest", [](auto& v) { v.grant.source_state_digest = hex('8'); }},
      {"conditions_digest", [](auto& v) { v.grant.conditions_digest = hex('7'); }},
      {"requester_id", [](auto& v) { v.grant.requester_id = "user-2"; }},
      {"session_id", [](auto& v) { v.grant.session_id.back() = 'e'; }},
      {"command_digest", [](auto& v) { v.grant.command_digest = hex('8'); }},
      {"target_binding_id", [](auto& v) { v.grant.target_binding_id = "binding-2"; }},
      {"accepted_revision_id", [](auto& v) { v.grant.accepted_revision_id = "revision-2"; }},
      {"target_generation", [](auto& v) { v.grant.target_generation = 5; }},
      {"policy_revision_id", [](auto& v) { v.grant.policy_revision_id = "policy-revision-2"; }},
      {"policy_digest", [](auto& v) { v.grant.policy_digest = hex('b'); }},
      {"policy_generation", [](auto& v) { v.grant.policy_generation = 3; }},
      {"config_digest", [](auto& v) { v.grant.config_digest = hex('a'); }},
      {"rules_digest", [](auto& v) { v.grant.rules_digest = hex('d'); }},
      {"registry_digest", [](auto& v) { v.grant.registry_digest = hex('c'); }},
      {"required_approvers", [](auto& v) { v.grant.required_approvers = 1; }},
      {"an approval with another digest", [](auto& v) { v.grant.approvals[1].digest = hex('e'); }},
      {"an approval the request does not list",
       [](auto& v) {
         // The three listed approvals stay in place and a fourth is added, so one unlisted entry
         // is enough to refuse the grant.
         v.grant.approvals.push_back({"vote-4", hex('1')});
       }},
      {"issued one second before the request", [](auto& v) { v.grant.issued_at = kIssuedAt - 1; }},
      {"issued 121 seconds after the request",
       [](auto& v) { v.grant.issued_at = kIssuedAt + 121; }},
      {"verified under another device key", [](auto& v) { v.roots_value = hex('6'); }},
  };
  for (const auto& [what, change] : changes) {
    // A new grant for each row keeps changes from piling up; with a shared one, every row after
    // the first would be refused because of an earlier change.
    policy::VerifiedRunbookGrant grant = grant_for(verified);
    change(grant);
    EXPECT_FALSE(same_grant_binding(verified, grant)) << what;
  }
}

TEST(GrantStateStoreBinding, TheIssueWindowAndTheApprovalListAtTheirEdges) {
  const VerifiedGrantRequest verified = verified_request();
  using Change = std::function<void(policy::VerifiedRunbookGrant&)>;
  // The first two rows show that the window includes both ends. Together with the refused -1 and
  // +121 they fix it at 0 to 120 seconds after the request.
  const std::pair<const char*, Change> passing[] = {
      {"issued with the request", [](auto& v) { v.grant.issued_at = kIssuedAt; }},
      {"issued exactly 120 seconds after", [](auto& v) { v.grant.issued_at = kIssuedAt + 120; }},
      {"a subset of the approvals, in another order",
       [](auto& v) {
         // Two of the three listed approvals, in reverse order. The next row accepts an empty
         // list, so this comparison asks whether each approval is listed and leaves their number
         // aside.
         v.grant.approvals = {{"vote-3", hex('0')}, {"vote-1", hex('e')}};
       }},
      {"no approvals", [](auto& v) { v.grant.approvals.clear(); }},
      // Members the request does not bind.
      {"another grant id and nonce",
       [](auto& v) {
         // The service picks these two values, so the request has nothing to compare them with.
         v.grant.grant_id.back() = '1';
         v.grant.nonce = "nonce-2";
       }},
  };
  for (const auto& [what, change] : passing) {
    policy::VerifiedRunbookGrant grant = grant_for(verified);
    change(grant);
    EXPECT_TRUE(same_grant_binding(verified, grant)) << what;
  }

  // A request issued so late that adding the window would wrap around.
  VerifiedGrantRequest late = verified_request();
  // Ten seconds below the largest value. Adding the 120 second window here would wrap around to
  // 109.
  late.request.issued_at = UINT64_MAX - 10;
  // The sums in grant_for wrap as well: issued_at becomes 19 and expires_at 289. The lines below
  // therefore set issued_at explicitly before each comparison.
  policy::VerifiedRunbookGrant grant = grant_for(late);
  // 5 lies below the wrapped limit of 109, so a test against the sum alone would accept it,
  // although it is far earlier than the request.
  grant.grant.issued_at = 5;
  EXPECT_FALSE(same_grant_binding(late, grant));
  // This is 10 seconds after the request and so inside the window. A test against the wrapped sum
  // would refuse it; taking the difference of the two times gives the right answer.
  grant.grant.issued_at = UINT64_MAX;
  EXPECT_TRUE(same_grant_binding(late, grant));
}

}  // namespace grant_binding_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
