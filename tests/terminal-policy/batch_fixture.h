// Batch plans and the grant and consumption facts of their targets, shared
// by the batch plan and batch state tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "terminal-policy/src/batch_state.h"

namespace tessaline::policy::testing {

// The pattern yields 36 characters, 8-4-4-4-12, and the buffer has one more for the terminator.
// Both numbers print in lower-case hex, so (0xba, 1) gives 000000ba-0000-4000-8000-000000000001.
// Lower case matters, since plan validation refuses an upper-case letter. The group keeps kinds of
// id apart when their numbers are equal.
inline std::string numbered_uuid(unsigned group, unsigned number) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", group, number);
  return text;
}

// The index makes every id unique within a plan, as validation demands. The digests are the same
// for all targets, so a test cannot tell targets apart by them.
inline batch::Target plan_target(unsigned index, std::uint8_t stage) {
  batch::Target target;
  target.target_id = "target-" + std::to_string(index);
  target.asset_id = "asset-" + std::to_string(index);
  target.session_id = numbered_uuid(1, index);
  target.binding_id = numbered_uuid(2, index);
  target.accepted_revision_id = numbered_uuid(3, index);
  target.target_generation = 1;
  target.proposal_id = numbered_uuid(4, index);
  target.revision = 1;
  target.review_digest = std::string(64, 'a');
  target.command_digest = std::string(64, 'b');
  target.expected_output_digest = std::string(64, 'c');
  target.stage = stage;
  return target;
}

// Builds one target per entry of stages, in the given order, so a target's index equals its
// position in that list. Nothing is validated here, which lets tests build refused plans too.
inline batch::Plan batch_plan(const std::vector<std::uint8_t>& stages) {
  batch::Plan plan;
  plan.schema_version = 1;
  plan.kind = "terminal_batch_plan";
  plan.tenant_id = "tenant-1";
  plan.workspace_id = "workspace-1";
  plan.batch_id = numbered_uuid(0xba, 1);
  plan.requester_id = "user-1";
  plan.device_id = numbered_uuid(0xde, 1);
  plan.concurrency = 2;
  plan.target_timeout_seconds = 30;
  plan.stage_timeout_seconds = 90;
  for (unsigned i = 0; i < stages.size(); ++i) plan.targets.push_back(plan_target(i, stages[i]));
  return plan;
}

inline const std::string kBatchReviewDigest(64, 'e');

// Copies identities from the state so that the grant matches the target. Tests then alter one
// field to provoke a refusal. The index must be in range, as it is not checked.
inline GrantBinding grant_for(const BatchState& state, std::size_t index, std::uint64_t clock) {
  const batch::Target& target = state.plan.targets[index];
  GrantBinding grant;
  // Filled by position, so the order must follow the members of BatchContext. The last value is
  // the latest expiry accepted: at clock 0 it is 300, and 301 is refused.
  grant.batch =
      BatchContext{state.plan.batch_id,
                   state.review_digest,
                   state.plan_digest,
                   target.target_id,
                   std::string(64, 'f'),
                   1,
                   {{numbered_uuid(5, static_cast<unsigned>(index)), std::string(64, 'd')}},
                   clock + 300};
  grant.tenant_id = state.plan.tenant_id;
  grant.workspace_id = state.plan.workspace_id;
  grant.requester_id = state.plan.requester_id;
  grant.device_id = state.plan.device_id;
  grant.session_id = target.session_id;
  grant.grant_id = numbered_uuid(6, static_cast<unsigned>(index));
  grant.grant_digest = std::string(64, '1');
  grant.proposal_id = target.proposal_id;
  grant.revision = target.revision;
  grant.review_digest = target.review_digest;
  grant.command_digest = target.command_digest;
  grant.binding_id = target.binding_id;
  grant.accepted_revision_id = target.accepted_revision_id;
  grant.target_generation = target.target_generation;
  grant.expires_at = clock + 200;
  return grant;
}

// Meant to follow the binding of a grant. Before that the grant id and digest fall back to empty
// strings, so random sequences can still call it and get a refusal instead of a crash.
inline ConsumptionBinding consumption_for(const BatchState& state, std::size_t index,
                                          std::uint64_t clock) {
  ConsumptionBinding consumption;
  consumption.batch = state.batch_contexts[index];
  consumption.tenant_id = state.plan.tenant_id;
  consumption.workspace_id = state.plan.workspace_id;
  consumption.requester_id = state.plan.requester_id;
  consumption.device_id = state.plan.device_id;
  consumption.grant_id = state.targets[index].grant_id.value_or("");
  consumption.grant_digest = state.targets[index].grant_digest.value_or("");
  consumption.command_digest = state.plan.targets[index].command_digest;
  consumption.consumption_id = numbered_uuid(7, static_cast<unsigned>(index));
  consumption.digest = std::string(64, '2');
  // Lies inside the accepted window, which ends 15 seconds after the clock.
  consumption.dispatch_deadline = clock + 10;
  return consumption;
}

// Describes a pass: exit code 0 and the very output digest that the plan expects. Changing that
// digest turns the report into a divergence.
inline batch::TargetReport success_for(const BatchState& state, std::size_t index) {
  return {state.plan.targets[index].target_id, state.targets[index].grant_id.value_or(""),
          batch::Outcome::succeeded, 0, state.plan.targets[index].expected_output_digest};
}

}  // namespace tessaline::policy::testing
