/*
 * Checks which batch plans validate_batch_plan() accepts, which error code it gives for the
 * others, and what the digest and canonical size of a valid plan are. Most cases start from a
 * valid plan by batch_plan(), change one thing and compare the text from verdict(), so the code
 * can be traced to that change. A few cases break two rules at once to pin the order of the
 * checks: plan bounds come before targets, and exclusions come before targets.
 */
#include "terminal-policy/src/batch_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "terminal-policy/src/envelope.h"
#include "tests/terminal-policy/batch_fixture.h"

namespace tessaline::policy {
namespace {
namespace batch_plan_test {

using testing::batch_plan;

// Folds success and failure into one string so that tables can list "ok" beside the error codes.
std::string verdict(const batch::Plan& plan) {
  const Result<void> result = validate_batch_plan(plan);
  return result ? "ok" : result.error().message;
}

// Starts from stages 0, 1, 2, the smallest plan accepted here, and applies the change to a fresh
// copy, so rows cannot affect each other.
std::string verdict(const std::function<void(batch::Plan&)>& change) {
  batch::Plan plan = batch_plan({0, 1, 2});
  change(plan);
  return verdict(plan);
}

TEST(BatchPlanValidate, StageShapes) {
  // Accepted plans have one target in stage 0, one or two in stage 1 and the rest in stage 2.
  // Wrong counts give batch_stage_shape, while a stage out of order or above 2 gives
  // batch_target_binding. Two targets are too few and fail the bounds before any shape is judged.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{0, 1, 2}, "ok"},
      {{0, 1, 1, 2}, "ok"},
      {{0, 0, 1, 2}, "batch_stage_shape"},
      {{0, 1, 1, 1, 2}, "batch_stage_shape"},
      {{0, 1, 1}, "batch_stage_shape"},
      {{0, 2, 1}, "batch_target_binding"},
      {{0, 1, 3}, "batch_target_binding"},
      {{0, 1}, "batch_plan_bounds"},
  };
  for (const auto& [stages, code] : cases) EXPECT_EQ(verdict(batch_plan(stages)), code);
  std::vector<std::uint8_t> stages = {0, 1};
  // Pads with stage 2 up to 64 targets, the largest count accepted. One more makes 65, and the
  // broken session id must not change the reported code.
  stages.resize(64, 2);
  EXPECT_EQ(verdict(batch_plan(stages)), "ok");
  stages.push_back(2);
  batch::Plan too_many = batch_plan(stages);
  too_many.targets[5].session_id = "bad";  // never looked at
  EXPECT_EQ(verdict(too_many), "batch_plan_bounds");
}

TEST(BatchPlanValidate, PlanBounds) {
  // Rows sit on both sides of a limit where they can: 128 characters pass and 129 fail. The first
  // entry is just a label printed on failure, and the lambda decides what is changed.
  const std::vector<std::tuple<const char*, std::function<void(batch::Plan&)>, const char*>> cases =
      {
          {"concurrency 0", [](batch::Plan& p) { p.concurrency = 0; }, "batch_plan_bounds"},
          {"concurrency 3", [](batch::Plan& p) { p.concurrency = 3; }, "batch_plan_bounds"},
          {"target timeout 0", [](batch::Plan& p) { p.target_timeout_seconds = 0; },
           "batch_plan_bounds"},
          {"target timeout 31", [](batch::Plan& p) { p.target_timeout_seconds = 31; },
           "batch_plan_bounds"},
          {"stage timeout 0", [](batch::Plan& p) { p.stage_timeout_seconds = 0; },
           "batch_plan_bounds"},
          {"stage timeout 121", [](batch::Plan& p) { p.stage_timeout_seconds = 121; },
           "batch_plan_bounds"},
          {"30 over 20",
           [](batch::Plan& p) {
             // Each value is within its own range, so the refusal comes from their relation: a
             // target may not have longer than its whole stage. Equal values, as in the next row,
             // are allowed.
             p.target_timeout_seconds = 30;
             p.stage_timeout_seconds = 20;
           },
           "batch_plan_bounds"},
          {"equal timeouts",
           [](batch::Plan& p) {
             p.target_timeout_seconds = 30;
             p.stage_timeout_seconds = 30;
           },
           "ok"},
          {"retry", [](batch::Plan& p) { p.automatic_retry = true; }, "batch_plan_bounds"},
          {"kind", [](batch::Plan& p) { p.kind = "terminal_batch"; }, "batch_plan_bounds"},
          {"tenant 128", [](batch::Plan& p) { p.tenant_id = std::string(128, 't'); }, "ok"},
          {"tenant 129", [](batch::Plan& p) { p.tenant_id = std::string(129, 't'); },
           "batch_plan_bounds"},
          {"empty tenant", [](batch::Plan& p) { p.tenant_id.clear(); }, "batch_plan_bounds"},
          {"tenant space", [](batch::Plan& p) { p.tenant_id = "a b"; }, "batch_plan_bounds"},
          {"tenant slash", [](batch::Plan& p) { p.requester_id = "a/b"; }, "batch_plan_bounds"},
          {"tenant non-ASCII", [](batch::Plan& p) { p.workspace_id = "w\xC3\xA9"; },
           "batch_plan_bounds"},
          {"upper batch id", [](batch::Plan& p) { p.batch_id[0] = 'A'; }, "batch_plan_bounds"},
          {"batch id without hyphens", [](batch::Plan& p) { p.batch_id = std::string(36, 'a'); },
           "batch_plan_bounds"},
          {"65 exclusions", [](batch::Plan& p) { p.exclusions.assign(65, "x"); },
           "batch_plan_bounds"},
      };
  // The label is streamed into the failure text, because every row shares this one line.
  for (const auto& [name, change, code] : cases) EXPECT_EQ(verdict(change), code) << name;
}

TEST(BatchPlanValidate, ExclusionsAndTargets) {
  const std::vector<std::tuple<const char*, std::function<void(batch::Plan&)>, const char*>> cases =
      {
          {"duplicate exclusion",
           [](batch::Plan& p) {
             // Two rules are broken together. Getting batch_exclusions shows that the exclusion
             // list is judged before any target.
             p.exclusions = {"x", "x"};
             p.targets[0].session_id = "bad";
           },
           "batch_exclusions"},
          {"exclusion not identifier", [](batch::Plan& p) { p.exclusions = {""}; },
           "batch_exclusions"},
          {"excluded target", [](batch::Plan& p) { p.exclusions = {"target-1"}; },
           "batch_target_binding"},
          {"exclusion equal to an asset", [](batch::Plan& p) { p.exclusions = {"asset-1"}; }, "ok"},
          {"upper session", [](batch::Plan& p) { p.targets[1].session_id[0] = 'A'; },
           "batch_target_binding"},
          {"same session",
           [](batch::Plan& p) { p.targets[2].session_id = p.targets[0].session_id; },
           "batch_target_binding"},
          {"same binding",
           [](batch::Plan& p) { p.targets[2].binding_id = p.targets[0].binding_id; },
           "batch_target_binding"},
          {"same proposal",
           [](batch::Plan& p) { p.targets[2].proposal_id = p.targets[0].proposal_id; },
           "batch_target_binding"},
          {"same target id",
           [](batch::Plan& p) { p.targets[2].target_id = p.targets[0].target_id; },
           "batch_target_binding"},
          {"same asset", [](batch::Plan& p) { p.targets[2].asset_id = p.targets[0].asset_id; },
           "ok"},
          {"revision 129", [](batch::Plan& p) { p.targets[0].revision = 129; },
           "batch_target_binding"},
          {"generation 0", [](batch::Plan& p) { p.targets[0].target_generation = 0; },
           "batch_target_binding"},
          {"generation 2^53",
           [](batch::Plan& p) { p.targets[0].target_generation = 9'007'199'254'740'992; },
           "batch_target_binding"},
          {"generation 2^53-1",
           [](batch::Plan& p) { p.targets[0].target_generation = 9'007'199'254'740'991; }, "ok"},
          {"upper expected digest",
           [](batch::Plan& p) { p.targets[0].expected_output_digest[0] = 'C'; },
           "batch_target_binding"},
      };
  // Ids of target, session, binding and proposal must be unique within the plan, but two targets
  // may share an asset. Exclusions are matched against target ids, not asset ids. The generation
  // runs from 1 to 2^53 - 1, the largest range in which a double holds every integer exactly.
  for (const auto& [name, change, code] : cases) EXPECT_EQ(verdict(change), code) << name;
}

// Puts the lists and identifiers at their longest accepted sizes and the numbers at their widest,
// then pins the canonical byte count. Renaming, adding or dropping a serialized member would
// change that count.
TEST(BatchPlanValidate, LargestPlanIsValidAt62020Bytes) {
  std::vector<std::uint8_t> stages = {0, 1, 1};
  stages.resize(64, 2);
  batch::Plan plan = batch_plan(stages);
  // Ids are padded to the 128-character limit. They stay distinct because the number comes before
  // the padding: a1x... differs from a10x... at the third character.
  const auto long_id = [](char lead, unsigned n) {
    std::string id = std::string(1, lead) + std::to_string(n);
    id.resize(128, 'x');
    return id;
  };
  plan.tenant_id = long_id('t', 0);
  plan.workspace_id = long_id('w', 0);
  plan.requester_id = long_id('r', 0);
  plan.target_timeout_seconds = 30;
  plan.stage_timeout_seconds = 120;
  // The lead letter e keeps these apart from the target ids, which begin with a. An exclusion
  // equal to a target id would make the plan invalid.
  for (unsigned i = 0; i < 64; ++i) plan.exclusions.push_back(long_id('e', i));
  for (unsigned i = 0; i < 64; ++i) {
    batch::Target& target = plan.targets[i];
    target.target_id = long_id('a', i);
    target.asset_id = long_id('b', i);
    // The largest generation has 16 digits, and the largest revision has three.
    target.target_generation = 9'007'199'254'740'991;
    target.revision = 128;
  }
  EXPECT_EQ(verdict(plan), "ok");
  EXPECT_EQ(canonical_value_bytes(batch::to_json(plan))->size(), 62'020u);
}

TEST(BatchPlanValidate, DigestCoversTheCanonicalForm) {
  const batch::Plan plan = batch_plan({0, 1, 2});
  // The digest is computed for a valid plan only: the two-target plan at the end returns the
  // validation error instead. For a valid plan it must equal what digest_plan() gives directly.
  const Result<std::string> digest = digest_batch_plan(plan);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, digest_plan(plan));
  EXPECT_TRUE(is_hex_digest_64(*digest));
  EXPECT_EQ(digest_batch_plan(batch_plan({0, 1})).error().message, "batch_plan_bounds");
}

}  // namespace batch_plan_test
}  // namespace
}  // namespace tessaline::policy
