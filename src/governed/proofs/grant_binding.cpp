/*
 * Binds a runbook grant to the device-signed request before and after grant verification.
 * expected_runbook_grant_binding turns the request into the expectation for the verifier, and
 * same_grant_binding compares the verified grant with that request. Both start from a
 * VerifiedGrantRequest, which carries the original issue time and a digest computed after the
 * signature verified. The second comparison repeats the shared terms and adds those the
 * expectation leaves out, so the first does not replace it.
 */
#include "src/governed/proofs/grant_binding.h"

#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/records/reader_helpers.h"

namespace tessaline::terminal_runbook_broker {
namespace {

// Reduces each approval to vote id and digest, the two values that decide whether a vote counts as
// the same.
std::vector<records::TextPair> approval_pairs(
    const std::vector<policy::ApprovalReference>& approvals) {
  std::vector<records::TextPair> pairs;
  pairs.reserve(approvals.size());
  for (const policy::ApprovalReference& approval : approvals)
    pairs.emplace_back(approval.vote_id, approval.digest);
  return pairs;
}

}  // namespace

Result<policy::RunbookGrantRequest> expected_runbook_grant_binding(
    const VerifiedGrantRequest& verified, const policy::Scope& scope) {
  const terminal_runbook::GrantRequest& request = verified.request;
  if (request.tenant_id != scope.tenant_id || request.workspace_id != scope.workspace_id)
    return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
  policy::RunbookGrantRequest expected;
  // Filled by position, so the order must follow the declaration of the type: several neighbours
  // are ids or digests, and swapping two of them could go unnoticed by the compiler.
  expected.expect = {scope,
                     request.requester_id,
                     request.device_id,
                     request.request_id,
                     verified.request_digest,
                     request.proposal_id,
                     request.review_digest,
                     request.command_digest,
                     1,
                     std::nullopt};
  // The target generation, the rules and registry digests, the required approvers and the
  // approvals are not set here; same_grant_binding compares them.
  expected.source = request.source;
  expected.source_state_digest = request.source_state_digest;
  expected.conditions_digest = request.conditions_digest;
  expected.authority_digest = request.authority_digest;
  expected.session_id = request.session_id;
  expected.target_binding_id = request.target_binding_id;
  expected.accepted_revision_id = request.accepted_revision_id;
  expected.policy_revision_id = request.policy_revision_id;
  expected.policy_digest = request.policy_digest;
  expected.config_digest = request.config_digest;
  expected.policy_generation = request.policy_generation;
  return expected;
}

// Any difference gives false without saying which term failed. For a request issued at 1000, a
// grant issued at 1120 is still in time, while 999 and 1121 are refused.
bool same_grant_binding(const VerifiedGrantRequest& verified,
                        const policy::VerifiedRunbookGrant& verified_grant) {
  const terminal_runbook::GrantRequest& request = verified.request;
  const policy::runbook::Grant& grant = verified_grant.grant;
  // A term added to the grant has to be added to this chain as well, or a difference in it goes
  // unnoticed here.
  const bool same_terms =
      grant.tenant_id == request.tenant_id && grant.workspace_id == request.workspace_id &&
      grant.device_id == request.device_id && grant.request_id == request.request_id &&
      grant.request_digest == verified.request_digest && grant.proposal_id == request.proposal_id &&
      grant.review_digest == request.review_digest &&
      grant.authority_digest == request.authority_digest && grant.source == request.source &&
      grant.source_state_digest == request.source_state_digest &&
      grant.conditions_digest == request.conditions_digest &&
      grant.requester_id == request.requester_id && grant.session_id == request.session_id &&
      grant.command_digest == request.command_digest &&
      grant.target_binding_id == request.target_binding_id &&
      grant.accepted_revision_id == request.accepted_revision_id &&
      grant.target_generation == request.target_generation &&
      grant.policy_revision_id == request.policy_revision_id &&
      grant.policy_digest == request.policy_digest &&
      grant.policy_generation == request.policy_generation &&
      grant.config_digest == request.config_digest && grant.rules_digest == request.rules_digest &&
      grant.registry_digest == request.registry_digest &&
      grant.required_approvers == request.required_approvers;
  if (!same_terms) return false;
  if (!records::all_pairs_listed(approval_pairs(grant.approvals),
                                 approval_pairs(request.approvals)))
    return false;
  // Subtracted only once the order is known, so no wrap-around can pass.
  if (grant.issued_at < request.issued_at ||
      grant.issued_at - request.issued_at > kGrantIssueWindowSeconds)
    return false;
  // Compared as text, so both sides need the lower-case hex spelling that
  // verify_runbook_grant_request gives the key.
  return verified_grant.roots_value == verified.device_public_hex;
}

}  // namespace tessaline::terminal_runbook_broker
