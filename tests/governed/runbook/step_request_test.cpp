// The step command request the device rebuilds from the reviewed revision,
// the current procedure conditions (or the retained dependency review),
// the step preparation, the session target and the published policy: the
// request it yields, and one refusal for each member the hosted API could
// change.
#include "src/governed/runbook/step_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/projections.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook {
namespace {
namespace step_request_test {

using terminal_runbook_dependencies::DependencyReview;
using test_support::kStepObservedAt;
using test_support::message;

// Builds step command requests from owned documents and compares the result, or the refusal
// sentence, with what a case expects. StepDocuments starts as a set whose parts agree with each
// other; a case changes a part and calls outcome(), which gives "ok" or the error's sentence.
// dependent_step() turns the same set into one for step 2, whose conditions come from a dependency
// review instead of the procedure's own digest. The tables make fresh documents for each row, so
// no change carries over into the next one.
const std::string kRefusal(kRunbookSourceRefusal);

// Everything one build reads, owned, so a case can change any of it.
struct StepDocuments {
  policy::Scope scope = test_support::kRunbookScope;
  std::string actor = test_support::kRunbookActor;
  std::string device_id = test_support::kStepDevice;
  std::string session_id = test_support::kStepSession;
  // Default member initializers run in declaration order, and source, selection, snapshot,
  // conditions and preparation each read members declared above them, so entry has to stay first
  // of the six. Changing entry later leaves the other five as they were; a case that edits it has
  // to rebuild those it needs.
  Json entry = test_support::step_revision();
  Json source = test_support::step_source(entry);
  Selection selection = test_support::step_selection(source);
  Json snapshot = test_support::step_conditions_snapshot(entry);
  Json conditions = test_support::conditions_response(snapshot);
  // The preparation carries the digest computed from this entry and snapshot for step-1. The build
  // must arrive at the same digest, which is why replacing it with 64 zeros is refused further
  // down.
  Json preparation = test_support::step_preparation(
      entry, source, test_support::procedure_conditions_digest(entry, snapshot, "step-1"));
  Json target = test_support::step_session_target();
  Json policies = test_support::step_policies();
  std::string executable_digest{test_support::kPrintfExecutableDigest};
  // Ten seconds after the observation, so both the conditions and the preparation start with an
  // age of 10 s, well inside the 120 s that the boundary cases probe.
  std::uint64_t now = kStepObservedAt + 10;
  std::optional<DependencyReview> review;

  // Const, so one set of documents can be built repeatedly. The review travels as a pointer, null
  // when the optional is empty, and the random source is the system's, so two builds of the same
  // documents differ in the drawn request id.
  Result<Json> build() const {
    return build_runbook_step_request({.scope = scope,
                                       .actor_id = actor,
                                       .device_id = device_id,
                                       .session_id = session_id,
                                       .selection = selection,
                                       .revision_entry = entry,
                                       .preparation = preparation,
                                       .conditions = conditions,
                                       .session_target = target,
                                       .policies = policies,
                                       .executable_digest = executable_digest,
                                       .now = now,
                                       .dependency_review = review ? &*review : nullptr,
                                       .random = system_random()});
  }
  std::string outcome() const { return message(build()); }
};

// Step 2 made a passed step with one command that depends on a completed
// step 1, and the documents of its command.
StepDocuments dependent_step() {
  // The order of the steps below matters: the manifest is edited, then resealed, and only then are
  // the source, selection, snapshot, review and preparation derived from it. Deriving one of them
  // earlier would tie it to the entry as it was before the edit.
  StepDocuments d;
  // A reference into d.entry, so the writes below change the entry itself. Index 1 is the step
  // whose id is step-2.
  Json& step2 = d.entry["manifest"]["steps"][1];
  step2["status"] = "passed";
  step2["requires_procedure_approval"] = false;
  step2["evidence_requirement_digests"] = Json::array();
  step2["source_ids"] = {"src-1"};
  step2["command_digests"] = {test_support::sha256_text(test_support::kStepCommand)};
  test_support::reseal_revision(d.entry);
  d.source = test_support::step_source(d.entry, "step-2");
  d.selection = test_support::step_selection(d.source);
  d.snapshot = test_support::step_conditions_snapshot(d.entry, test_support::kRunbookActor,
                                                      kStepObservedAt, {"step-1"});
  d.conditions = test_support::conditions_response(d.snapshot);
  // The first member, 64 fives, is the conditions digest the review vouches for. The source state,
  // source and procedure steps are taken from the documents above so that the review describes
  // exactly this step and state.
  d.review = DependencyReview{std::string(64, '5'),
                              test_support::source_state_digest(d.entry),
                              d.source,
                              d.snapshot["steps"],
                              kStepObservedAt,
                              true};
  // The same 64 fives as in the review: for a step with dependencies the preparation has to carry
  // the review's digest. A later case puts the procedure digest here and is refused.
  d.preparation = test_support::step_preparation(d.entry, d.source, std::string(64, '5'));
  return d;
}

TEST(RunbookStepRequest, TheRebuiltRequestBindsSourceConditionsAndDiagnostic) {
  const StepDocuments d;
  const Result<Json> built = d.build();
  ASSERT_TRUE(built) << message(built);
  const Json& request = *built;
  std::vector<std::string> order;
  // Names are collected in iteration order, so the comparison fixes the order of the members as
  // well as the set: a missing, extra or moved member fails.
  for (const auto& [name, value] : request.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                             "source", "source_state_digest", "conditions_digest",
                                             "conditions_observed_at", "diagnostic"}));
  EXPECT_EQ(request["source"], d.source);
  EXPECT_EQ(request["source_state_digest"], test_support::source_state_digest(d.entry));
  EXPECT_EQ(request["conditions_digest"], d.preparation["conditions_digest"]);
  // Two times are kept apart: conditions_observed_at is the moment of the snapshot, while
  // issued_at in the diagnostic is d.now, ten seconds later in these documents.
  EXPECT_EQ(request["conditions_observed_at"], kStepObservedAt);
  const Json& diagnostic = request["diagnostic"];
  EXPECT_EQ(diagnostic["kind"], "printf_proposal_request");
  EXPECT_EQ(diagnostic["issued_at"], d.now);
  EXPECT_EQ(diagnostic["target_binding_id"], test_support::kStepBinding);
  EXPECT_EQ(diagnostic["executable_digest"], test_support::kPrintfExecutableDigest);
  // Comparing the dumped text pins member order and number forms too, which a comparison member by
  // member would let through.
  EXPECT_EQ(diagnostic["selection"].dump(),
            std::string(R"({"proposal_id":")") + test_support::kStepProposal +
                R"(","revision":1,"previous_digest":null,"literal":"VAREX_REVIEW_OK",)"
                R"("timeout_seconds":30,"output_limit_bytes":4096})");
  // The finished request must also be accepted by the function that writes its record text. Only
  // the leading version line is compared, since the drawn request id makes the text differ from
  // build to build.
  const Result<std::string> text = runbook_command_request_record(request);
  ASSERT_TRUE(text) << message(text);
  EXPECT_TRUE(text->starts_with("varex-runbook-command-request-v1\n"));
  // Every build draws a new diagnostic request id.
  EXPECT_NE(d.build().value()["diagnostic"]["request_id"], diagnostic["request_id"]);
}

TEST(RunbookStepRequest, EveryMemberTheServiceSentMustAgree) {
  // The returned closure copies the member name and value, because it is stored in the table and
  // runs after prep has returned. Assigning through the name replaces an existing member or, as
  // with "extra", adds a new one.
  const auto prep = [](const char* member, Json value) {
    return [=](StepDocuments& d) { d.preparation[member] = value; };
  };
  const std::vector<std::pair<const char*, std::function<void(StepDocuments&)>>> cases = {
      {"observed exactly 120 s before now", [](auto& d) { d.now = kStepObservedAt + 120; }},
      {"a preparation observed 121 s before now",
       [](auto& d) {
         // The age is counted from the preparation's own time: from 111 s before to 10 s after
         // kStepObservedAt is 121 s. The conditions stay 10 s old, so the preparation alone is
         // past the limit.
         d.preparation["observed_at"] = kStepObservedAt - 111;
         d.now = kStepObservedAt + 10;
       }},
      {"a preparation observed after now", prep("observed_at", kStepObservedAt + 11)},
      {"a fourteenth member", prep("extra", nullptr)},
      {"schema_version 1.0", prep("schema_version", 1.0)},
      {"another tenant", prep("tenant_id", "tenant-b")},
      {"another actor", prep("actor_id", "user-2")},
      {"other source ids", prep("source_ids", {"src-1", "src-2"})},
      {"another literal", prep("literal", "VAREX_REVIEW_READY")},
      {"the source conditions digest changed", prep("conditions_digest", std::string(64, '0'))},
      {"the source state digest changed", prep("source_state_digest", std::string(64, '0'))},
      {"approval available", prep("approval_available", true)},
      {"dispatch authorized", prep("dispatch_authorized", true)},
      {"a command that is not the reviewed text",
       prep(
           "source_command_json",
           R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1","note":""})")},
      {"a command of 8,193 bytes", prep("source_command_json", std::string(8'193, ' '))},
      {"a command index past the step's commands",
       [](auto& d) { d.selection.source.command_index = 1; }},
      {"a manifest digest of another revision",
       [](auto& d) { d.selection.source.manifest_digest = std::string(64, '9'); }},
      {"the session bound to another user",
       [](auto& d) { d.target["binding"]["owner_id"] = "user-2"; }},
      {"a device id in upper case",
       [](auto& d) { d.device_id = "2D9A1E3C-4F5B-4C7D-8E8F-9A0B1C2D3E4F"; }},
      {"now at 2^53", [](auto& d) { d.now = 9'007'199'254'740'992ULL; }},
      {"a step whose status is review",
       [](auto& d) {
         // The status is part of the manifest, so the entry is resealed, and the source and
         // selection are taken from it again; otherwise the selection would still name the
         // revision before the edit.
         d.entry["manifest"]["steps"][0]["status"] = "review";
         test_support::reseal_revision(d.entry);
         d.source = test_support::step_source(d.entry);
         d.selection = test_support::step_selection(d.source);
       }},
      {"conditions observed 121 s before now",
       [](auto& d) {
         // Here the conditions are 121 s old. Moving the preparation to one second after
         // kStepObservedAt leaves it exactly 120 s old, which is still accepted, so the refusal
         // belongs to the conditions.
         d.now = kStepObservedAt + 121;
         d.preparation["observed_at"] = kStepObservedAt + 1;
       }},
  };
  for (const auto& [name, change] : cases) {
    StepDocuments d;
    change(d);
    // The row's name decides the expected answer: the one beginning with "observed exactly" must
    // succeed and the others must be refused. Renaming that row turns its expectation round.
    EXPECT_EQ(d.outcome(), std::string_view(name).starts_with("observed exactly") ? "ok" : kRefusal)
        << name;
  }
}

TEST(RunbookStepRequest, TheSentencesOfTheChecksItCallsPassThrough) {
  // The third element is the exact sentence expected. A timeout one second above the default
  // selection's 30 ends in the runbook refusal, while the other four rows show sentences of their
  // own.
  const std::vector<std::tuple<const char*, std::function<void(StepDocuments&)>, std::string>>
      cases = {
          {"a timeout of 31 s", [](auto& d) { d.selection.timeout_seconds = 31; }, kRefusal},
          {"an invalid scope", [](auto& d) { d.scope.tenant_id = "a b"; },
           "Invalid terminal scope."},
          {"a session target that is not current", [](auto& d) { d.target["status"] = "revoked"; },
           "A current accepted session target is required."},
          {"a published policy of generation 0",
           [](auto& d) { d.policies["published"]["generation"] = 0; },
           "A published policy reference is required."},
          {"a binding id that is no UUID",
           [](auto& d) {
             // Both ids are changed to the same text, so the binding and the target still agree
             // with each other and the form of the id is what remains to be refused.
             d.target["binding"]["binding_id"] = "binding-1";
             d.target["target"]["revision_id"] = "binding-1";
           },
           "Proposal references unavailable."},
      };
  for (const auto& [name, change, expected] : cases) {
    StepDocuments d;
    change(d);
    EXPECT_EQ(d.outcome(), expected) << name;
  }
}

TEST(RunbookStepRequest, AStepWithDependenciesTakesTheCurrentDependencyReview) {
  const Result<Json> built = dependent_step().build();
  ASSERT_TRUE(built) << message(built);
  // The digest in the request is the review's 64 fives, which shows that it was taken from the
  // review and not computed from the procedure conditions.
  EXPECT_EQ((*built)["conditions_digest"], std::string(64, '5'));

  // Each row spoils one thing in an otherwise accepted set, so a refusal can be traced to that
  // row's change.
  const std::vector<std::pair<const char*, std::function<void(StepDocuments&)>>> refused = {
      {"no dependency review", [](auto& d) { d.review.reset(); }},
      {"prerequisites not met", [](auto& d) { d.review->prerequisites_met = false; }},
      {"a review of another step",
       [](auto& d) { d.review->source = test_support::step_source(d.entry, "step-1"); }},
      {"a review of another source state",
       [](auto& d) { d.review->source_state_digest = std::string(64, '0'); }},
      {"a review of other procedure steps",
       [](auto& d) { d.review->steps[0]["completion"] = nullptr; }},
      {"a review observed after now", [](auto& d) { d.review->observed_at = d.now + 1; }},
      {"a review 121 s old",
       [](auto& d) {
         // From 111 s before the observation to 10 s after it makes 121 s, one more than the
         // review may be old.
         d.review->observed_at = kStepObservedAt - 111;
         d.now = kStepObservedAt + 10;
       }},
      {"the preparation carrying the procedure digest",
       [](auto& d) {
         // This digest is computed correctly for step-2, yet it is the wrong kind: a step with
         // dependencies is bound to the review's digest.
         d.preparation["conditions_digest"] =
             test_support::procedure_conditions_digest(d.entry, d.snapshot, "step-2");
       }},
  };
  for (const auto& [name, change] : refused) {
    StepDocuments changed = dependent_step();
    change(changed);
    EXPECT_EQ(changed.outcome(), kRefusal) << name;
  }
  // A review exactly 120 s old still counts.
  StepDocuments edge = dependent_step();
  // From 110 s before to 10 s after is 120 s, so the limit is inclusive.
  edge.review->observed_at = kStepObservedAt - 110;
  edge.now = kStepObservedAt + 10;
  EXPECT_EQ(edge.outcome(), "ok");
}

TEST(RunbookStepRequest, AStepWithoutDependenciesDoesNotReadAGivenReview) {
  StepDocuments d;
  // Prerequisites not met and an observation time of 0 would each be refused if this review were
  // read. Step 1 depends on nothing, so the build has to succeed regardless.
  d.review = DependencyReview{std::string(64, '5'), "", Json(), Json(), 0, false};
  EXPECT_EQ(d.outcome(), "ok");
}

}  // namespace step_request_test
}  // namespace
}  // namespace tessaline::terminal_runbook
