// Batch journal fixtures: the journal binding of a plan, the verified grant
// and consumption whose facts the batch state machine accepts for a target,
// and one target's whole way through a run as a platform that launches the
// approved process would record it (request, grant, consumption, boundary,
// start; the report is the test's).
#pragma once

#include <cstdint>
#include <string>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/batch_controller/controller.h"
#include "tests/terminal-policy/batch_fixture.h"

namespace tessaline::test_support {

// The review digest that batch_binding puts into its bindings, named so a test can refer to the
// same value.
inline const std::string kBatchJournalReviewDigest(64, 'e');

// Tenant and workspace come from the plan, so record and plan agree, and created_at serves as both
// the request's issue time and the record's creation time. Each digest repeats a different
// character, so one that lands in the wrong field can be told apart.
inline terminal_batch_controller::Binding batch_binding(policy::batch::Plan plan,
                                                        std::uint64_t created_at) {
  terminal_batch_controller::Binding binding;
  binding.record.schema_version = 1;
  binding.record.kind = "terminal_batch_review";
  binding.record.tenant_id = plan.tenant_id;
  binding.record.workspace_id = plan.workspace_id;
  binding.record.request.schema_version = 1;
  binding.record.request.kind = "terminal_batch_request";
  binding.record.request.request_id = policy::testing::numbered_uuid(0xa, 1);
  binding.record.request.issued_at = created_at;
  // The move must come after tenant_id and workspace_id have been copied, because it leaves the
  // plan's strings unspecified.
  binding.record.request.plan = std::move(plan);
  binding.record.request_digest = std::string(64, '3');
  binding.record.signature = "signature";
  binding.record.plan_digest = std::string(64, '4');
  binding.record.created_at = created_at;
  binding.review_digest = kBatchJournalReviewDigest;
  binding.original_public_digest = std::string(64, '5');
  return binding;
}

// The verified grant whose facts are grant_for's.
inline policy::VerifiedGrant verified_grant_for(const policy::BatchState& state, std::size_t index,
                                                std::uint64_t clock, std::string request_id,
                                                std::string request_digest) {
  // Two names differ between the sides: facts.binding_id becomes target_binding_id, and
  // facts.grant_digest goes beside the grant in the wrapper, not into it.
  const policy::GrantBinding facts = policy::testing::grant_for(state, index, clock);
  policy::VerifiedGrant verified;
  policy::command::Grant& grant = verified.grant;
  grant.batch = facts.batch;
  grant.tenant_id = facts.tenant_id;
  grant.workspace_id = facts.workspace_id;
  grant.requester_id = facts.requester_id;
  grant.device_id = facts.device_id;
  grant.session_id = facts.session_id;
  grant.grant_id = facts.grant_id;
  grant.proposal_id = facts.proposal_id;
  grant.revision = facts.revision;
  grant.review_digest = facts.review_digest;
  grant.command_digest = facts.command_digest;
  grant.target_binding_id = facts.binding_id;
  grant.accepted_revision_id = facts.accepted_revision_id;
  grant.target_generation = facts.target_generation;
  grant.expires_at = facts.expires_at;
  // These two are not among the copied facts. launch_batch_target passes the same pair here that
  // it gave to begin_batch_grant, so the grant answers that request.
  grant.request_id = std::move(request_id);
  grant.request_digest = std::move(request_digest);
  verified.grant_digest = facts.grant_digest;
  return verified;
}

// The verified consumption whose facts are consumption_for's.
inline policy::VerifiedConsumption verified_consumption_for(const policy::BatchState& state,
                                                            std::size_t index,
                                                            std::uint64_t clock) {
  // Two digests must not be swapped: facts.grant_digest names the grant being consumed, and
  // facts.digest is the consumption's own and is stored outside the consumed record.
  const policy::ConsumptionBinding facts = policy::testing::consumption_for(state, index, clock);
  policy::VerifiedConsumption verified;
  policy::command::Consumed& consumed = verified.consumed;
  consumed.batch = facts.batch;
  consumed.tenant_id = facts.tenant_id;
  consumed.workspace_id = facts.workspace_id;
  consumed.requester_id = facts.requester_id;
  consumed.device_id = facts.device_id;
  consumed.grant_id = facts.grant_id;
  consumed.grant_digest = facts.grant_digest;
  consumed.command_digest = facts.command_digest;
  consumed.consumption_id = facts.consumption_id;
  consumed.dispatch_deadline = facts.dispatch_deadline;
  verified.consumption_digest = facts.digest;
  return verified;
}

// Depends on the target's index alone, so a test can work out the id that launch_batch_target used
// without keeping it.
inline std::string batch_request_id(std::size_t index) {
  return policy::testing::numbered_uuid(0xc, static_cast<unsigned>(index));
}

// Reads the live state under the controller's lock, so handle.index must be within its targets. An
// empty result means either that the lock was refused or that the target has no grant id.
inline std::string batch_grant_id(const terminal_batch_broker::BatchTargetHandle& handle) {
  auto held = terminal_batch_broker::lock_batch_controller(*handle.controller);
  return held ? (**held).replay.state.targets[handle.index].grant_id.value_or("") : "";
}

// The target's request, grant and consumption through the broker, then its
// boundary and start as the launching platform appends them; the first
// refusal's sentence, or "ok".
inline std::string launch_batch_target(const terminal_batch_broker::BatchTargetHandle& handle,
                                       std::uint64_t now) {
  namespace action = terminal_batch_controller::action;
  const std::size_t index = handle.index;
  const std::string request_id = batch_request_id(index);
  const std::string request_digest(64, '9');
  if (auto begun =
          terminal_batch_broker::begin_batch_grant(handle, request_id, request_digest, now);
      !begun)
    return begun.error().message;
  policy::VerifiedGrant grant;
  {
    // The grant is built from the state as begin_batch_grant left it. The block releases the lock
    // before claim_batch_grant receives the same handle.
    auto held = terminal_batch_broker::lock_batch_controller(*handle.controller);
    if (!held) return held.error().message;
    grant = verified_grant_for((**held).replay.state, index, now, request_id, request_digest);
  }
  if (auto claimed = terminal_batch_broker::claim_batch_grant(handle, grant, now); !claimed)
    return claimed.error().message;
  policy::VerifiedConsumption consumption;
  {
    // Locked afresh so that the consumption is derived from the state after the claim, not from
    // the one the grant was built on.
    auto held = terminal_batch_broker::lock_batch_controller(*handle.controller);
    if (!held) return held.error().message;
    consumption = verified_consumption_for((**held).replay.state, index, now);
  }
  if (auto consumed =
          terminal_batch_broker::record_batch_target_consumption(handle, consumption, now);
      !consumed)
    return consumed.error().message;
  // Taken after the last broker call and kept until the return, so that the boundary and the start
  // are appended under one lock.
  auto held = terminal_batch_broker::lock_batch_controller(*handle.controller);
  if (!held) return held.error().message;
  const std::string grant_id = grant.grant.grant_id;
  // The order matters: the boundary is appended before the start, and a refused boundary returns
  // at once, so no start follows it.
  for (const terminal_batch_controller::Action& step :
       {terminal_batch_controller::Action{action::Boundary{index, grant_id}},
        terminal_batch_controller::Action{action::Started{index, grant_id, 4242}}}) {
    if (auto appended = terminal_batch_controller::append_batch_journal_action(**held, step, now);
        !appended)
      return appended.error().message;
  }
  return "ok";
}

// What a worker reports for a target that printed exactly its literal.
inline terminal_command_broker::CommandWorkerReport passing_report(
    const policy::batch::Target& target) {
  // The digest is read from the target itself, so the report agrees with the plan for whichever
  // target is passed.
  return {terminal_command_journal::Outcome::succeeded, "ok", 0, target.expected_output_digest,
          std::nullopt};
}

}  // namespace tessaline::test_support
