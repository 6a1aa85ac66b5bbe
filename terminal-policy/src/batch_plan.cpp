/*
 * Runs its checks in a fixed order and returns the code of the first that fails: plan-wide limits,
 * exclusions, one ordered pass over the targets, the count per stage, and last the canonical
 * encoding and its size. Digesting goes through the same validation first, so an invalid plan
 * yields a reason code and no digest.
 */
#include "terminal-policy/src/batch_plan.h"

#include <array>
#include <set>

#include "common/identifier.h"
#include "common/uuid.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::policy {

namespace {

// The minimum of three targets matches the stage shape checked later, one target in each of three
// stages. The target timeout may equal the stage timeout but not exceed it.
bool plan_within_bounds(const batch::Plan& plan) {
  return plan.schema_version == 1 && plan.kind == "terminal_batch_plan" &&
         is_terminal_identifier(plan.tenant_id) && is_terminal_identifier(plan.workspace_id) &&
         is_terminal_identifier(plan.requester_id) && uuid::is_canonical_uuid(plan.batch_id) &&
         uuid::is_canonical_uuid(plan.device_id) &&
         (plan.concurrency == 1 || plan.concurrency == 2) && plan.target_timeout_seconds >= 1 &&
         plan.target_timeout_seconds <= 30 && plan.stage_timeout_seconds >= 1 &&
         plan.stage_timeout_seconds <= 120 &&
         plan.target_timeout_seconds <= plan.stage_timeout_seconds && !plan.automatic_retry &&
         plan.targets.size() >= 3 && plan.targets.size() <= 64 && plan.exclusions.size() <= 64;
}

// Comparing with the previous target's stage makes stages non-decreasing in plan order: 0, 1, 2, 2
// passes, while 0, 2, 1 fails at the third target. The upper limit of 2 also keeps the stage a
// valid index into the caller's three counters.
bool target_well_formed(const batch::Target& target, std::uint8_t previous_stage) {
  return is_terminal_identifier(target.target_id) && is_terminal_identifier(target.asset_id) &&
         uuid::is_canonical_uuid(target.session_id) && uuid::is_canonical_uuid(target.binding_id) &&
         uuid::is_canonical_uuid(target.accepted_revision_id) &&
         uuid::is_canonical_uuid(target.proposal_id) && target.revision >= 1 &&
         target.revision <= 128 && target.target_generation >= 1 &&
         target.target_generation <= kMaxSafeInteger && is_hex_digest_64(target.review_digest) &&
         is_hex_digest_64(target.command_digest) &&
         is_hex_digest_64(target.expected_output_digest) && target.stage <= 2 &&
         target.stage >= previous_stage;
}

}  // namespace

Result<void> validate_batch_plan(const batch::Plan& plan) {
  if (!plan_within_bounds(plan)) return reason_code("batch_plan_bounds");
  // The sets hold views into the plan's own strings, so the plan must stay unchanged while they
  // are in use.
  std::set<std::string_view> exclusions;
  for (const std::string& exclusion : plan.exclusions)
    if (!is_terminal_identifier(exclusion) || !exclusions.insert(exclusion).second)
      return reason_code("batch_exclusions");

  std::set<std::string_view> target_ids, proposal_ids, binding_ids, session_ids;
  std::array<std::size_t, 3> stage_counts{};
  std::uint8_t previous_stage = 0;
  for (const batch::Target& target : plan.targets) {
    // The form check comes first, so malformed identifiers never enter the sets. Each insert
    // doubles as the duplicate test, and a target that is also excluded fails the plan instead of
    // being skipped.
    if (!target_well_formed(target, previous_stage) || exclusions.contains(target.target_id) ||
        !target_ids.insert(target.target_id).second ||
        !proposal_ids.insert(target.proposal_id).second ||
        !binding_ids.insert(target.binding_id).second ||
        !session_ids.insert(target.session_id).second)
      return reason_code("batch_target_binding");
    ++stage_counts[target.stage];
    previous_stage = target.stage;
  }
  // With 64 targets the stages hold 1, 1, 62 or 1, 2, 61; the smallest plan holds 1, 1, 1.
  if (stage_counts[0] != 1 || stage_counts[1] < 1 || stage_counts[1] > 2 || stage_counts[2] < 1)
    return reason_code("batch_stage_shape");

  const std::optional<std::string> bytes = canonical_value_bytes(batch::to_json(plan));
  if (!bytes) return reason_code("batch_plan_encoding");
  if (bytes->size() > kMaxBatchPlanBytes) return reason_code("batch_plan_bytes");
  return {};
}

Result<std::string> digest_batch_plan(const batch::Plan& plan) {
  TRY(validate_batch_plan(plan));
  std::optional<std::string> digest = digest_plan(plan);
  if (!digest) return reason_code("batch_plan_encoding");
  return *std::move(digest);
}

}  // namespace tessaline::policy
