// The dependency review of a step command over the fixture revision grown
// to three chained steps: the ancestors the device derives, their
// completion, the step's prerequisites, and the refusal of any snapshot
// that states something else.
#include "src/governed/review/evaluation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "tests/governed/review/evidence_fixture.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {
namespace evaluation_test {

using test_support::digest_of;
using test_support::kRunbookActor;
using test_support::kRunbookScope;
using test_support::kStepObservedAt;
using test_support::message;

// Every refused snapshot in these tests yields this one sentence, so the text cannot tell which
// check failed. Each negative case therefore needs a response that passes apart from the point
// under test.
const std::string kRefusal(terminal_runbook::kRunbookSourceRefusal);
// An age of 10 is accepted throughout; the last test shows that 121 is refused.
constexpr std::uint64_t kNow = kStepObservedAt + 10;

// Step 1 (no commands unless `step1_commands`), step 2 after step 1 and
// step 3 after step 2, all passed and without approval or evidence.
Json chained_revision(std::size_t step1_commands = 0) {
  Json entry = test_support::step_revision();
  Json& steps = entry["manifest"]["steps"];
  steps[0]["command_digests"] = Json::array();
  // The texts "0", "1" and so on give each command its own digest, so 65 commands mean 65
  // different entries.
  for (std::size_t i = 0; i < step1_commands; ++i)
    steps[0]["command_digests"].push_back(test_support::sha256_text(std::to_string(i)));
  Json& step2 = steps[1];
  step2["status"] = "passed";
  step2["requires_procedure_approval"] = false;
  step2["evidence_requirement_digests"] = Json::array();
  step2["command_digests"] = {test_support::sha256_text(test_support::kStepCommand)};
  // The copy is taken after step 2's edits, so step 3 inherits its passed status, its single
  // command and its freedom from approval and evidence. Only the id, digest and dependencies then
  // differ.
  Json step3 = step2;
  step3["step_id"] = "step-3";
  step3["step_digest"] = std::string(64, '3');
  step3["dependencies"] = {"step-2"};
  // step2 refers into this array and the append may move its elements, so step2 must not be used
  // from here on.
  steps.push_back(step3);
  // Resealing stays last so that it works on the finished manifest. A test that edits the entry
  // afterwards has to reseal it again.
  test_support::reseal_revision(entry);
  return entry;
}

// Builds both sides of a review, the caller's inputs and the device's expected findings, from one
// set of fields. The JSON is computed on each call, so change the fields first: a snapshot made
// earlier keeps the old values.
struct Review {
  Json entry = chained_revision();
  // Steps with a completion record in the procedure conditions. Being listed is not enough to
  // count as complete: step-2 is here, yet its command has no result, so it is still an incomplete
  // ancestor.
  std::set<std::string> completed = {"step-1", "step-2"};
  std::string step_id = "step-3";
  // Feeds both the procedure conditions and the snapshot, which must agree on the time.
  std::uint64_t observed_at = kStepObservedAt;
  std::uint64_t now = kNow;
  // An empty object is enough while every ancestor result is null. Accepted evidence needs the
  // list that holds the run's device.
  Json devices = Json::object();

  Json procedure() const {
    return test_support::conditions_response(
        test_support::step_conditions_snapshot(entry, kRunbookActor, observed_at, completed));
  }
  Json source() const { return test_support::step_source(entry, step_id); }
  // The ancestor entry the device derives, results all null for a step with
  // commands.
  Json ancestor(std::size_t index, bool effective) const {
    // The index is the zero-based manifest position, so 0 is step-1 and 1 is step-2.
    const Json& step = entry["manifest"]["steps"][index];
    // One null for each command: step-1 without commands gives an empty array, which counts as
    // complete, and step-2 with one command gives [null], which does not. The effective flag comes
    // from the caller because it also depends on the completion records.
    const Json results = Json(std::vector<Json>(step["command_digests"].size(), nullptr));
    return {{"step_id", step["step_id"]},
            {"step_digest", step["step_digest"]},
            {"results", results},
            {"reviewed_results_complete", results.empty()},
            {"effective_dependency_completion", effective}};
  }
  // The ancestors and the verdict are parameters rather than derived here, so a test can state
  // false findings in an otherwise correct snapshot. The object has exactly fifteen members.
  Json snapshot(Json ancestors, bool prerequisites_met) const {
    return {{"schema_version", 1},
            {"kind", "terminal_runbook_dependency_review"},
            {"tenant_id", kRunbookScope.tenant_id},
            {"workspace_id", kRunbookScope.workspace_id},
            {"actor_id", kRunbookActor},
            {"source", source()},
            {"source_state_digest", test_support::source_state_digest(entry)},
            {"observed_at", observed_at},
            {"procedure", procedure()},
            {"ancestors", std::move(ancestors)},
            {"prerequisites_met", prerequisites_met},
            {"observation_only", true},
            {"dispatch_authorized", false},
            {"execution_retry_authorized", false},
            {"independent_process_witness", false}};
  }
  // The digest is taken over the snapshot as given, so an altered snapshot still arrives with a
  // matching digest and has to be refused for its content.
  static Json response(const Json& snapshot) {
    return {{"snapshot", snapshot}, {"digest", digest_of(snapshot)}};
  }
  // The caller's source is separate from the one inside the snapshot, which lets a test make the
  // two disagree.
  Result<DependencyReview> evaluate(const Json& response, const Json& for_source) const {
    return evaluate_runbook_dependencies({.response = response,
                                          .revision_entry = entry,
                                          .scope = kRunbookScope,
                                          .actor_id = kRunbookActor,
                                          .source = for_source,
                                          .devices = devices,
                                          .now = now});
  }
  std::string outcome(const Json& response) const { return message(evaluate(response, source())); }
};

TEST(RunbookDependencies, ChainedAncestorsCompleteMeetThePrerequisites) {
  const Review r;
  const Json snapshot = r.snapshot({r.ancestor(0, true), r.ancestor(1, false)}, false);
  // Step 2 has a command whose result is missing, so neither it nor step 3
  // is complete, whatever the procedure conditions say.
  const Result<DependencyReview> review = r.evaluate(Review::response(snapshot), r.source());
  // Stops the test here on failure, since the lines below dereference the result. A review that
  // finds the step not ready is still a success; only a snapshot that contradicts the derived
  // findings is an error.
  ASSERT_TRUE(review) << message(review);
  EXPECT_FALSE(review->prerequisites_met);
  EXPECT_EQ(review->observed_at, kStepObservedAt);
  EXPECT_EQ(review->source_state_digest, test_support::source_state_digest(r.entry));
  EXPECT_EQ(review->source, r.source());
  // The review carries the procedure entries of the whole revision, while its digest covers only
  // those of the step and its ancestors.
  EXPECT_EQ(review->steps, r.procedure()["snapshot"]["steps"]);
  // Claiming the step ready is refused.
  EXPECT_EQ(
      r.outcome(Review::response(r.snapshot({r.ancestor(0, true), r.ancestor(1, true)}, true))),
      kRefusal);
}

TEST(RunbookDependencies, AStepAfterACompleteAncestorWithoutCommandsIsReady) {
  Review r;
  r.step_id = "step-2";
  const Json snapshot = r.snapshot({r.ancestor(0, true)}, true);
  const Result<DependencyReview> review = r.evaluate(Review::response(snapshot), r.source());
  ASSERT_TRUE(review) << message(review);
  EXPECT_TRUE(review->prerequisites_met);
  // The device's own record: the step's and its ancestor's procedure
  // entries, the derived ancestors, no schema version.
  const Json procedure = r.procedure();
  // A reference into the named copy above. procedure() returns by value, so referring straight
  // into its result would dangle.
  const Json& steps = procedure["snapshot"]["steps"];
  const Json record = {{"kind", "runbook_command_dependency_conditions_v1"},
                       {"tenant_id", kRunbookScope.tenant_id},
                       {"workspace_id", kRunbookScope.workspace_id},
                       {"actor_id", kRunbookActor},
                       {"source", r.source()},
                       {"source_state_digest", test_support::source_state_digest(r.entry)},
                       {"prerequisites_met", true},
                       {"procedure", {steps[0], steps[1]}},
                       {"ancestors", {r.ancestor(0, true)}}};
  EXPECT_EQ(review->digest, digest_of(record));

  // Without step 1's completion record the same step is not ready.
  r.completed = {};
  // Step 1 has no commands, so its results still count as complete; the absent completion record
  // alone turns the effective flag to false. Stating that honestly is accepted, and the old claim
  // is refused on the next line.
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({r.ancestor(0, false)}, false))), "ok");
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({r.ancestor(0, true)}, true))), kRefusal);
}

TEST(RunbookDependencies, AStepWithoutDependenciesHasNoAncestors) {
  Review r;
  // Step 1 gets one command without a result. That does not hold back its own prerequisites,
  // because only the results of ancestors count.
  r.entry = chained_revision(1);
  r.step_id = "step-1";
  const Result<DependencyReview> review =
      r.evaluate(Review::response(r.snapshot(Json::array(), true)), r.source());
  ASSERT_TRUE(review) << message(review);
  EXPECT_TRUE(review->prerequisites_met);
  // Naming the step as its own ancestor is refused.
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({r.ancestor(0, true)}, true))), kRefusal);
}

TEST(RunbookDependencies, TheSnapshotMustStateExactlyTheDerivedFindings) {
  const Review r;
  const Json good = r.snapshot({r.ancestor(0, true), r.ancestor(1, false)}, false);
  // Takes a copy and seals it after the edit, so these cases do not fail merely on a stale digest.
  const auto sealed = [](Json snapshot) { return Review::response(snapshot); };
  const std::vector<std::pair<const char*, std::function<Json()>>> cases = {
      {"a sixteenth member",
       [&] {
         Json s = good;
         s["extra"] = 1;
         return sealed(s);
       }},
      {"dispatch authorized",
       [&] {
         Json s = good;
         s["dispatch_authorized"] = true;
         return sealed(s);
       }},
      {"not observation only",
       [&] {
         Json s = good;
         s["observation_only"] = false;
         return sealed(s);
       }},
      {"the ancestors in another order",
       [&] {
         // Both entries are correct on their own; the list must also follow the derived order,
         // step-1 before step-2.
         Json s = good;
         s["ancestors"] = {r.ancestor(1, false), r.ancestor(0, true)};
         return sealed(s);
       }},
      {"an ancestor claiming its results complete",
       [&] {
         // Entry 1 is step-2, whose only result is null, so the claim contradicts the entry's own
         // results.
         Json s = good;
         s["ancestors"][1]["reviewed_results_complete"] = true;
         return sealed(s);
       }},
      {"an observation time other than the conditions'",
       [&] {
         Json s = good;
         s["observed_at"] = kStepObservedAt - 1;
         return sealed(s);
       }},
      {"the digest in upper case",
       [&] {
         Json response = sealed(good);
         std::string digest = response["digest"];
         // The value is the same as a hexadecimal number, but the digest is compared as text. The
         // cast is needed because toupper is undefined for negative char values.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         response["digest"] = digest;
         return response;
       }},
      {"a third response member",
       [&] {
         Json response = sealed(good);
         // A member counts even when its value is null.
         response["extra"] = nullptr;
         return response;
       }},
  };
  for (const auto& [name, make] : cases) EXPECT_EQ(r.outcome(make()), kRefusal) << name;
  // The control: the unedited snapshot passes, so each refusal above comes from its edit.
  EXPECT_EQ(r.outcome(sealed(good)), "ok");
}

TEST(RunbookDependencies, TheSourceMustBeTheOneTheRevisionImplies) {
  const Review r;
  const Json response =
      Review::response(r.snapshot({r.ancestor(0, true), r.ancestor(1, false)}, false));
  const Json source = r.source();
  // Holds all the right values but without their names, so an array must not be read as a source
  // by position.
  Json positional = Json::array();
  for (const auto& [name, value] : source.items()) positional.push_back(value);
  Json other_digest = r.source();
  other_digest["manifest_digest"] = std::string(64, '9');
  Json unknown_step = r.source();
  // The revision has only step-1 to step-3.
  unknown_step["step_id"] = "step-9";
  for (const Json& given : {positional, other_digest, unknown_step})
    EXPECT_EQ(message(r.evaluate(response, given)), kRefusal) << given.dump();
}

TEST(RunbookDependencies, AnAncestorWhoseResultIsAcceptedIsComplete) {
  Review r;
  r.entry["manifest"]["steps"][0]["command_digests"] = {
      test_support::sha256_text(test_support::kStepCommand)};
  // This must precede the run below: the command review and the grant are bound to step 1's
  // source, which is taken from the resealed entry.
  test_support::reseal_revision(r.entry);
  r.step_id = "step-2";
  // The evidence carries this observation time by default, and the review must use the same one.
  r.observed_at = fixture::kEvidenceObservedAt;
  r.now = r.observed_at + 10;
  // The run belongs to step-1, the ancestor, and not to step-2, the step under review.
  const fixture::AcceptedEvidence run(test_support::step_source(r.entry, "step-1"));
  r.devices = run.devices();
  // Replaces Review::ancestor, which can only state null results. One flag serves both members
  // because step-1 has its completion record, leaving the result to decide.
  const auto ancestor = [&](const Json& evidence, bool complete) {
    const Json& step = r.entry["manifest"]["steps"][0];
    return Json{{"step_id", step["step_id"]},
                {"step_digest", step["step_digest"]},
                {"results", {evidence}},
                {"reviewed_results_complete", complete},
                {"effective_dependency_completion", complete}};
  };
  const Result<DependencyReview> review =
      r.evaluate(Review::response(r.snapshot({ancestor(run.evidence(), true)}, true)), r.source());
  ASSERT_TRUE(review) << message(review);
  EXPECT_TRUE(review->prerequisites_met);

  // The same evidence no longer current leaves the ancestor incomplete.
  const Json stale =
      run.evidence(fixture::AcceptedEvidence::acceptance(run.acceptance_record(), "stale_source"));
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({ancestor(stale, false)}, false))), "ok");
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({ancestor(stale, true)}, true))), kRefusal);
  // Evidence observed at another time is an error, not an incomplete result.
  Json other = run.evidence();
  // Only the evidence's own time moves, by one. The acceptance digest covers just the acceptance
  // record and stays valid, so the differing time is what gets refused.
  other["review"]["observed_at"] = r.observed_at - 1;
  EXPECT_EQ(r.outcome(Review::response(r.snapshot({ancestor(other, false)}, false))), kRefusal);
}

TEST(RunbookDependencies, AtMostSixtyFourAncestorCommands) {
  // The reviewed step's own command is outside the limit: with 64 in step 1 and one in step 2 the
  // chain holds 65, and the review still passes.
  for (const std::size_t commands : {64u, 65u}) {
    Review r;
    r.entry = chained_revision(commands);
    r.step_id = "step-2";
    // All results are null, so the ancestor is incomplete in both rounds and only the number of
    // commands separates them.
    const Json snapshot = r.snapshot({r.ancestor(0, false)}, false);
    EXPECT_EQ(r.outcome(Review::response(snapshot)), commands == 64 ? "ok" : kRefusal) << commands;
  }
}

TEST(RunbookDependencies, TheCallersChecksSpeakForThemselves) {
  const Review r;
  const Json response =
      Review::response(r.snapshot({r.ancestor(0, true), r.ancestor(1, false)}, false));
  // The space makes the tenant id invalid. The scope also differs from the one in the response, so
  // this sentence shows that the scope is checked before the two are compared.
  EXPECT_EQ(message(evaluate_runbook_dependencies({.response = response,
                                                   .revision_entry = r.entry,
                                                   .scope = {"tenant a", "workspace-1"},
                                                   .actor_id = kRunbookActor,
                                                   .source = r.source(),
                                                   .devices = Json::object(),
                                                   .now = kNow})),
            "Invalid terminal scope.");
  // Only the time differs from the accepted call: the observation is now 121 old instead of 10.
  // The test does not pin the exact limit.
  EXPECT_EQ(message(evaluate_runbook_dependencies({.response = response,
                                                   .revision_entry = r.entry,
                                                   .scope = kRunbookScope,
                                                   .actor_id = kRunbookActor,
                                                   .source = r.source(),
                                                   .devices = Json::object(),
                                                   .now = kStepObservedAt + 121})),
            kRefusal);
}

}  // namespace evaluation_test
}  // namespace
}  // namespace tessaline::terminal_runbook_dependencies
