// The procedure review records a revision carries per step: their members
// and the metadata digest that binds each to its step and plan.
#include "src/governed/runbook/review_records.h"

#include <gtest/gtest.h>

#include <string>

#include "src/governed/runbook/projections.h"
#include "tests/governed/runbook/runbook_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook {
namespace {
namespace review_records_test {

using test_support::digest_of;
using test_support::message;

// Kept as a std::string so that it compares directly with what message() returns and can share a
// conditional expression with "ok".
const std::string kRefusal(kRunbookSourceRefusal);

// Parses the fixture file again on each call, so a test may change the value it gets without
// affecting any other test.
Json manifest() {
  return test_support::fixture_revision()["manifest"];
}

// Writes the digest of the record together with its kind, scope, plan and step. The step is fixed
// to step-1, so a sealed record is valid for that step alone. Sealing again after a change
// replaces the earlier digest.
void seal(Json& record, std::string_view kind, const Json& plan_manifest = manifest()) {
  // A digest cannot cover itself. Dropping the old one from the copy makes the result depend on
  // the other members only, whether or not the record was sealed before.
  Json copy = record;
  copy.erase("metadata_digest");
  record["metadata_digest"] =
      digest_of({{"kind", "runbook_procedure_" + std::string(kind) + "_metadata"},
                 {"tenant_id", plan_manifest["tenant_id"]},
                 {"workspace_id", plan_manifest["workspace_id"]},
                 {"plan_id", plan_manifest["plan_id"]},
                 {"plan_digest", plan_manifest["plan_digest"]},
                 {"step_id", "step-1"},
                 {"record", copy}});
}

Json record(std::string_view kind) {
  Json value = {{"record_id", "rec-1"}, {"actor_id", "reviewer-1"}, {"recorded_at", 1700000000}};
  // Only evidence records carry a status. The member has to be in place before seal(), which
  // digests whatever the record holds.
  if (kind == kEvidenceReview) value["status"] = "complete";
  seal(value, kind);
  return value;
}

std::string read(const Json& value, std::string_view kind) {
  return message(read_runbook_review_record(value, manifest(), "step-1", kind));
}

// A null record is a success holding an empty optional, which callers can tell apart from a
// refusal.
TEST(RunbookReviewRecords, NullIsNoReviewYet) {
  for (std::string_view kind : {kApprovalReview, kEvidenceReview, kCompletionReview}) {
    const Result<std::optional<Json>> none =
        read_runbook_review_record(nullptr, manifest(), "step-1", kind);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(RunbookReviewRecords, SealedRecordReadsWithoutItsDigest) {
  const Result<std::optional<Json>> read =
      read_runbook_review_record(record(kEvidenceReview), manifest(), "step-1", kEvidenceReview);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_FALSE((*read)->contains("metadata_digest"));
  EXPECT_EQ((**read)["status"], "complete");
}

// Each changed record is sealed again before it is read, so the refusal comes from the member rule
// and not from a stale digest.
TEST(RunbookReviewRecords, MemberRules) {
  Json approval_with_status = record(kApprovalReview);
  approval_with_status["status"] = "complete";
  seal(approval_with_status, kApprovalReview);
  EXPECT_EQ(read(approval_with_status, kApprovalReview), kRefusal);

  Json evidence_without_status = record(kEvidenceReview);
  evidence_without_status.erase("status");
  seal(evidence_without_status, kEvidenceReview);
  EXPECT_EQ(read(evidence_without_status, kEvidenceReview), kRefusal);

  // The edges are 2^53-1 for recorded_at, where one more is refused, and 128 characters for an id,
  // where 129 are refused.
  const std::vector<std::pair<const char*, Json>> values = {{"recorded_at", 9007199254740991ull},
                                                            {"recorded_at", 9007199254740992ull},
                                                            {"recorded_at", -1},
                                                            {"record_id", std::string(129, 'r')},
                                                            {"record_id", "rec/1"},
                                                            {"actor_id", std::string(128, 'a')}};
  for (const auto& [name, value] : values) {
    Json changed = record(kCompletionReview);
    changed[name] = value;
    seal(changed, kCompletionReview);
    // recorded_at occurs three times and passes with one value, so the value is compared too. The
    // single actor_id row always passes.
    const bool passes = (std::string(name) == "recorded_at" && value == 9007199254740991ull) ||
                        std::string(name) == "actor_id";
    EXPECT_EQ(read(changed, kCompletionReview), passes ? "ok" : kRefusal) << name << value.dump();
  }
  Json evidence = record(kEvidenceReview);
  evidence["status"] = "Complete";
  seal(evidence, kEvidenceReview);
  EXPECT_EQ(read(evidence, kEvidenceReview), kRefusal);
}

TEST(RunbookReviewRecords, DigestBindsRecordStepAndPlan) {
  // Deliberately not sealed again: the digest still covers 1700000000, so a one-second change is
  // enough for a refusal.
  Json changed = record(kApprovalReview);
  changed["recorded_at"] = 1700000001;
  EXPECT_EQ(read(changed, kApprovalReview), kRefusal);
  // The same record for another step, or under another plan digest.
  EXPECT_EQ(message(read_runbook_review_record(record(kApprovalReview), manifest(), "step-2",
                                               kApprovalReview)),
            kRefusal);
  // The record stays sealed under the fixture's plan digest and only the manifest it is read
  // against changes.
  Json other_plan = manifest();
  other_plan["plan_digest"] = std::string(64, '0');
  EXPECT_EQ(message(read_runbook_review_record(record(kApprovalReview), other_plan, "step-1",
                                               kApprovalReview)),
            kRefusal);
  // An approval sealed as a completion is no approval.
  EXPECT_EQ(read(record(kCompletionReview), kApprovalReview), kRefusal);
}

}  // namespace review_records_test
}  // namespace
}  // namespace tessaline::terminal_runbook
