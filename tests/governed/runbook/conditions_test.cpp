// The device's evaluation of the procedure conditions of the fixture
// revision: the hosted observation is accepted only when it is the record
// derived here, fresh, and digested as written.
#include "src/governed/runbook/conditions.h"

#include <gtest/gtest.h>

#include <string>

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/review_records.h"
#include "tests/governed/runbook/runbook_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook {
namespace {
namespace conditions_test {

using test_support::digest_of;
using test_support::fixture_revision;
using test_support::message;

// The one text that the refusals in these tests share, whether the fault is in the envelope, the
// age of the observation or the derived content.
const std::string kRefusal(kRunbookSourceRefusal);
// 300 seconds after the `recorded_at` of the review records below, so the observation follows the
// reviews it reports.
constexpr std::uint64_t kObservedAt = 1'700'000'500;

// A review record of `kind` for a step of the fixture plan, sealed with its
// metadata digest.
Json review_record(std::string_view kind, std::string_view step_id, const char* status = nullptr) {
  // Copied into a value of its own, because the fixture returned by the call does not outlive this
  // statement.
  const Json manifest = fixture_revision()["manifest"];
  Json record = {{"record_id", std::string(kind) + "-" + std::string(step_id)},
                 {"actor_id", "reviewer-1"},
                 {"recorded_at", 1700000200}};
  // The status has to be in place before the digest is taken below. A record without a status has
  // no such member at all, rather than a null one.
  if (status) record["status"] = status;
  // The digest binds the record to its tenant, workspace, plan and step, so the same record moved
  // to another step would need another digest.
  const Json metadata = {{"kind", "runbook_procedure_" + std::string(kind) + "_metadata"},
                         {"tenant_id", manifest["tenant_id"]},
                         {"workspace_id", manifest["workspace_id"]},
                         {"plan_id", manifest["plan_id"]},
                         {"plan_digest", manifest["plan_digest"]},
                         {"step_id", step_id},
                         {"record", record}};
  // Added last: the digest covers the record as it stood without this member, and cannot cover
  // itself.
  record["metadata_digest"] = digest_of(metadata);
  return record;
}

// The links of a step with no terminal activity. The same values are used for both steps, and
// dispatch stays unauthorized.
Json terminal_links() {
  return {{"proposal", "not_linked"},
          {"approval", "not_linked"},
          {"outcome", "not_linked"},
          {"dispatch_authorized", false}};
}

Json condition(const char* kind, const char* status) {
  return {{"kind", kind}, {"status", status}};
}

// Step 1 (no conditions, completed) and step 2 (review status, depending
// on step 1, approval and evidence required), written out as the device
// must derive them; `blocked_evidence` puts a blocked evidence record on
// step 1.
Json expected_snapshot(bool blocked_evidence = false) {
  // Held in a local for the whole function, since `manifest_steps` and `manifest` are references
  // into it.
  const Json entry = fixture_revision();
  const Json& manifest_steps = entry["manifest"]["steps"];
  // The completion record is present in both variants. With blocked evidence the step has no
  // conditions listed, yet its conditions count as not met and its completion as not effective.
  Json step1 = {{"step_id", "step-1"},
                {"step_digest", manifest_steps[0]["step_digest"]},
                {"approval", nullptr},
                {"evidence",
                 blocked_evidence ? review_record("evidence", "step-1", "blocked") : Json(nullptr)},
                {"completion", review_record("completion", "step-1")},
                {"conditions", Json::array()},
                {"procedure_conditions_met", !blocked_evidence},
                {"effective_procedure_completion", !blocked_evidence},
                {"dependencies", Json::array()},
                {"terminal", terminal_links()}};
  // The three listed conditions can be met while `procedure_conditions_met` stays false, because
  // the step's own status is still `review`. A block on step 1 shows up here twice: as a `blocked`
  // dependency condition and as a false completion in `dependencies`.
  Json step2 = {
      {"step_id", "step-2"},
      {"step_digest", manifest_steps[1]["step_digest"]},
      {"approval", review_record("approval", "step-2")},
      {"evidence", review_record("evidence", "step-2", "complete")},
      {"completion", nullptr},
      {"conditions", Json::array({condition("dependency", blocked_evidence ? "blocked" : "met"),
                                  condition("approval", "met"), condition("evidence", "met")})},
      {"procedure_conditions_met", false},
      {"effective_procedure_completion", false},
      {"dependencies", Json::array({{{"step_id", "step-1"},
                                     {"effective_procedure_completion", !blocked_evidence},
                                     {"terminal_outcome", "not_linked"}}})},
      {"terminal", terminal_links()}};
  const Json& manifest = entry["manifest"];
  // The identity members come from the manifest, while `manifest_digest` is the entry's own
  // digest. `source_state_digest` covers only the entry's status and reviews, so it changes when a
  // review changes even if the manifest does not.
  return {{"schema_version", 1},
          {"kind", "terminal_runbook_conditions"},
          {"tenant_id", manifest["tenant_id"]},
          {"workspace_id", manifest["workspace_id"]},
          {"actor_id", test_support::kRunbookActor},
          {"runbook_id", manifest["runbook_id"]},
          {"revision", manifest["revision"]},
          {"manifest_digest", entry["digest"]},
          {"plan_id", manifest["plan_id"]},
          {"plan_digest", manifest["plan_digest"]},
          {"source_status", "reviewed"},
          {"source_state_digest",
           digest_of({{"status", entry["status"]}, {"reviews", entry["reviews"]}})},
          {"observed_at", kObservedAt},
          {"observation_only", true},
          {"steps", Json::array({step1, step2})},
          {"dispatch_authorized", false}};
}

// Takes the digest of the snapshot as passed in. A test that edits the snapshot afterwards must
// take the digest again, or the mismatch would be the reason for the refusal instead of the edit.
Json response(const Json& snapshot) {
  return {{"snapshot", snapshot}, {"digest", digest_of(snapshot)}};
}

// Reduces the result to `ok` or the refusal text. By default the clock is 10 seconds after the
// observation, well inside the accepted window.
std::string evaluate(const Json& conditions, std::uint64_t now = kObservedAt + 10) {
  return message(evaluate_runbook_conditions(conditions, fixture_revision(),
                                             test_support::kRunbookActor, now));
}

TEST(RunbookConditions, DerivedObservationIsAccepted) {
  const Json entry = fixture_revision();
  const Result<std::string> digest = evaluate_runbook_conditions(
      response(expected_snapshot()), entry, test_support::kRunbookActor, kObservedAt + 10);
  ASSERT_TRUE(digest) << digest.error().message;
  // On success the caller gets the digest of the source state, status and reviews, not the digest
  // of the snapshot it sent.
  EXPECT_EQ(*digest, digest_of({{"status", entry["status"]}, {"reviews", entry["reviews"]}}));
}

TEST(RunbookConditions, BlockedEvidenceBlocksTheDependants) {
  // A blocked step does not make the observation invalid: an honest report of the block is
  // accepted.
  EXPECT_EQ(evaluate(response(expected_snapshot(true))), "ok");
  // Claiming the dependency merely unmet hides the block: refused.
  Json snapshot = expected_snapshot(true);
  // Edited before `response` takes the digest, so the digest is right and only the claim differs
  // from what the device derives.
  snapshot["steps"][1]["conditions"][0]["status"] = "unmet";
  EXPECT_EQ(evaluate(response(snapshot)), kRefusal);
}

TEST(RunbookConditions, FreshnessWindow) {
  const Json conditions = response(expected_snapshot());
  // Both ends of the window are pinned. An age of 120 seconds passes and 121 is refused; an
  // observation one second in the future is refused too, so no clock skew is allowed.
  EXPECT_EQ(evaluate(conditions, kObservedAt + 120), "ok");
  EXPECT_EQ(evaluate(conditions, kObservedAt + 121), kRefusal);
  EXPECT_EQ(evaluate(conditions, kObservedAt - 1), kRefusal);
  // The clock is set to the observation time itself, so the age is 0 and the window cannot cause
  // the refusal. Only the size of the timestamp differs: the first value is accepted, the next
  // integer is not.
  for (const std::uint64_t at : {8'640'000'000'000ull, 8'640'000'000'001ull}) {
    Json snapshot = expected_snapshot();
    snapshot["observed_at"] = at;
    EXPECT_EQ(evaluate(response(snapshot), at), at == 8'640'000'000'000ull ? "ok" : kRefusal);
  }
}

TEST(RunbookConditions, ObservationMustBeTheDerivedRecord) {
  // The first three rows damage the envelope. The rows after them change the snapshot and take its
  // digest again, so they are refused for their content and not for a digest mismatch.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"a third member", [](Json& c) { c["extra"] = 1; }},
      {"no digest", [](Json& c) { c.erase("digest"); }},
      {"upper-case digest",
       [](Json& c) {
         std::string d = c["digest"];
         // The cast to unsigned char is needed because `std::toupper` is undefined for negative
         // values, which a plain char may hold.
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c["digest"] = d;
       }},
      {"omitted approval member",
       [](Json& c) {
         // Step 1 has a null approval, so this row shows that an absent member is not taken as
         // equal to a null one.
         c["snapshot"]["steps"][0].erase("approval");
         c["digest"] = digest_of(c["snapshot"]);
       }},
      {"one step too few",
       [](Json& c) {
         // Removes index 1, which is step 2. The remaining step is still correct, but a partial
         // list is refused.
         c["snapshot"]["steps"].erase(1);
         c["digest"] = digest_of(c["snapshot"]);
       }},
      {"an empty step list",
       [](Json& c) {
         // With no steps there is no wrong claim to find, so a check that only looped over the
         // steps sent would let this through.
         c["snapshot"]["steps"] = Json::array();
         c["digest"] = digest_of(c["snapshot"]);
       }},
      {"claims step 2 met",
       [](Json& c) {
         // The conditions listed for step 2 do all read `met`, so the claim looks consistent
         // within the snapshot. It fails because the device derives false from the step's status.
         c["snapshot"]["steps"][1]["procedure_conditions_met"] = true;
         c["digest"] = digest_of(c["snapshot"]);
       }},
      {"authorizes dispatch",
       [](Json& c) {
         // The observation may only report; the one accepted value of this member is false.
         c["snapshot"]["dispatch_authorized"] = true;
         c["digest"] = digest_of(c["snapshot"]);
       }},
      {"revision as 1.0",
       [](Json& c) {
         c["snapshot"]["revision"] = 1.0;
         c["digest"] = digest_of(c["snapshot"]);
       }},
  };
  for (const auto& [name, change] : refused) {
    // A new response for each row keeps the changes apart.
    Json conditions = response(expected_snapshot());
    change(conditions);
    EXPECT_EQ(evaluate(conditions), kRefusal) << name;
  }
  // Member order inside the snapshot does not matter.
  Json snapshot = expected_snapshot();
  // Only the top level of the snapshot is reversed, and the digest below is taken from the
  // unreversed one. Acceptance therefore needs both the digest and the comparison with the derived
  // record to ignore member order.
  Json reordered = Json::object();
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(evaluate({{"digest", digest_of(snapshot)}, {"snapshot", reordered}}), "ok");
}

TEST(RunbookConditions, CompletionWithoutMetConditionsIsNotEffective) {
  // Step 2 completed while its status is "review": not effective.
  Json snapshot = expected_snapshot();
  // Recording a completion is allowed at this point, and the effective flag keeps its derived
  // value, false.
  snapshot["steps"][1]["completion"] = review_record("completion", "step-2");
  EXPECT_EQ(evaluate(response(snapshot)), "ok");
  // The completion record is still there, so the refusal comes from the flag alone: a completion
  // counts only together with met conditions.
  snapshot["steps"][1]["effective_procedure_completion"] = true;
  EXPECT_EQ(evaluate(response(snapshot)), kRefusal);
}

}  // namespace conditions_test
}  // namespace
}  // namespace tessaline::terminal_runbook
