// The reviewed revision, the step command and the source binding checks:
// the fixture revision passes, and each rule refuses with the conditions
// sentence (or the canonical writer's sentence at the digest steps).
#include "src/governed/runbook/revision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/records/record_reader.h"
#include "tests/governed/runbook/runbook_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook {
namespace {
namespace revision_test {

using test_support::fixture_revision;
using test_support::kRunbookActor;
using test_support::kRunbookScope;
using test_support::message;
using test_support::reseal_revision;

const std::string kRefusal(kRunbookSourceRefusal);

// Reduces a parse to "ok" or its error sentence. The scope is fixed, and the actor can be replaced
// to test who may use the import.
std::string parse(const Json& entry, std::string_view actor = kRunbookActor) {
  return message(parse_runbook_revision(entry, kRunbookScope, actor));
}

TEST(RunbookChecks, FixtureRevisionPassesAndYieldsItsSteps) {
  // The entry needs a name and must outlive the steps, because the span returned points into it.
  // Parsing a temporary would leave the span dangling.
  const Json entry = fixture_revision();
  const Result<std::span<const Json>> steps =
      parse_runbook_revision(entry, kRunbookScope, kRunbookActor);
  ASSERT_TRUE(steps) << steps.error().message;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1]["step_id"], "step-2");
  // A view into the entry, not a copy.
  EXPECT_EQ(&(*steps)[0], &entry["manifest"]["steps"][0]);
}

// One row of the rules table: an edit applied to a fresh fixture entry, and whether the entry
// should still parse once its digests are resealed.
struct Mutation {
  const char* name;
  std::function<void(Json&)> change;
  bool passes;
};

// A row should break one rule only. All refusals give the same sentence, so a row that broke two
// could pass for the wrong reason. Where a passing row and a refused row form a pair, they mark
// the two sides of a limit.
TEST(RunbookChecks, RevisionRulesTable) {
  const std::vector<Mutation> cases = {
      {"revision 2 with a previous digest",
       [](Json& e) {
         e["manifest"]["revision"] = 2;
         e["manifest"]["previous_digest"] = std::string(64, 'b');
         // Reviews repeat the manifest's revision, and resealing refreshes digests only, so the
         // number has to be carried over here.
         for (Json& r : e["reviews"]) r["review"]["revision"] = 2;
       },
       true},
      {"revision 1 with a previous digest",
       [](Json& e) { e["manifest"]["previous_digest"] = std::string(64, 'b'); }, false},
      {"revision 2 without one",
       [](Json& e) {
         // Differs from the first row only in leaving previous_digest alone, which makes the
         // missing digest the reason for the refusal.
         e["manifest"]["revision"] = 2;
         for (Json& r : e["reviews"]) r["review"]["revision"] = 2;
       },
       false},
      {"revision 129",
       [](Json& e) {
         e["manifest"]["revision"] = 129;
         e["manifest"]["previous_digest"] = std::string(64, 'b');
       },
       false},
      {"schema_version 1.0", [](Json& e) { e["manifest"]["schema_version"] = 1.0; }, false},
      {"imported_at 2^53-1 (reviews later still)",
       [](Json& e) {
         e["manifest"]["imported_at"] = 9007199254740991ull;
         // The reviews move along with the import, since a review dated before the import is
         // refused, as a later row shows.
         for (Json& r : e["reviews"]) r["review"]["reviewed_at"] = 9007199254740991ull;
       },
       true},
      {"imported_at 2^53", [](Json& e) { e["manifest"]["imported_at"] = 9007199254740992ull; },
       false},
      {"step depending on itself",
       [](Json& e) { e["manifest"]["steps"][1]["dependencies"] = {"step-2"}; }, false},
      {"step depending on a later step",
       [](Json& e) { e["manifest"]["steps"][0]["dependencies"] = {"step-2"}; }, false},
      {"repeated dependency",
       [](Json& e) {
         // Depending on step-1 once would be allowed here, because it comes earlier in the list.
         // Naming it twice is what is refused.
         e["manifest"]["steps"][1]["dependencies"] = {"step-1", "step-1"};
       },
       false},
      {"source id naming no source",
       [](Json& e) { e["manifest"]["steps"][0]["source_ids"] = {"src-9"}; }, false},
      {"two sources with one id",
       [](Json& e) { e["manifest"]["sources"][1]["source_id"] = "src-1"; }, false},
      {"two steps with one id",
       [](Json& e) {
         e["manifest"]["steps"][1]["step_id"] = "step-1";
         // Cleared because a dependency on step-1 would now be a dependency on the step's own id,
         // which is refused by a different rule.
         e["manifest"]["steps"][1]["dependencies"] = Json::array();
       },
       false},
      {"two reviews by one reviewer",
       [](Json& e) { e["reviews"][1]["review"]["reviewer_id"] = "reviewer-1"; }, false},
      {"two reviews with one review id",
       [](Json& e) {
         // Copied from the first review, so the two ids are equal whatever the fixture file holds.
         e["reviews"][1]["review"]["review_id"] = e["reviews"][0]["review"]["review_id"];
       },
       false},
      {"two reviews with one request id",
       [](Json& e) {
         e["reviews"][1]["review"]["request_id"] = e["reviews"][0]["review"]["request_id"];
       },
       false},
      {"the actor reviewing", [](Json& e) { e["reviews"][1]["review"]["reviewer_id"] = "user-1"; },
       false},
      {"every review unavailable",
       [](Json& e) { e["reviews"][0]["status"] = "unavailable_authority"; }, false},
      {"a current rejection", [](Json& e) { e["reviews"][0]["review"]["decision"] = "reject"; },
       false},
      {"reviewed at import time",
       [](Json& e) { e["reviews"][0]["review"]["reviewed_at"] = 1700000000; }, true},
      {"reviewed a second before import",
       [](Json& e) { e["reviews"][0]["review"]["reviewed_at"] = 1699999999; }, false},
      {"url with a user name",
       [](Json& e) { e["manifest"]["sources"][0]["url"] = "https://ann@docs.example.com/"; },
       false},
      {"url with a password",
       [](Json& e) { e["manifest"]["sources"][0]["url"] = "https://:pw@docs.example.com/"; },
       false},
      {"ftp url", [](Json& e) { e["manifest"]["sources"][0]["url"] = "ftp://docs.example.com/"; },
       false},
      {"url of 4,097 units",
       [](Json& e) {
         e["manifest"]["sources"][0]["url"] = "https://docs.example.com/" + std::string(4072, 'a');
       },
       false},
      {"url of 4,096 units",
       [](Json& e) {
         // 25 + 4,071 = 4,096, the longest url accepted.
         e["manifest"]["sources"][0]["url"] = "https://docs.example.com/" + std::string(4071, 'a');
       },
       true},
      {"refresh without one member",
       [](Json& e) { e["manifest"]["sources"][1]["refresh"].erase("observed_revision"); }, false},
      {"title with a tab", [](Json& e) { e["manifest"]["title"] = "Restart\tcache"; }, false},
      {"procedure not authoritative", [](Json& e) { e["manifest"]["procedure_status"] = "draft"; },
       false},
      {"an undeclared manifest member", [](Json& e) { e["manifest"]["extra"] = 1; }, false},
      {"can_review true", [](Json& e) { e["can_review"] = true; }, false},
  };
  // The order matters: change first, then reseal, then parse. Without the reseal nearly any edit
  // to the manifest would be refused at the digest check, and the rule named by the row would not
  // be reached. The name is printed on failure because the refusal sentence does not tell the
  // rules apart.
  for (const Mutation& test : cases) {
    Json entry = fixture_revision();
    test.change(entry);
    reseal_revision(entry);
    EXPECT_EQ(parse(entry), test.passes ? "ok" : kRefusal) << test.name;
  }
}

// Nothing is resealed in this test, so the digests themselves are what is being checked.
TEST(RunbookChecks, DigestsAreCheckedAsWritten) {
  Json upper = fixture_revision();
  std::string digest = upper["digest"];
  // The cast to unsigned char is required: std::toupper has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["digest"] = digest;
  EXPECT_EQ(parse(upper), kRefusal);

  Json stale = fixture_revision();
  // The digest still belongs to the old title, which was as valid as the new one.
  stale["manifest"]["title"] = "Another title";
  EXPECT_EQ(parse(stale), kRefusal);

  // The import is the signed-in user's own, whatever the reviews say.
  EXPECT_EQ(parse(fixture_revision(), "user-2"), kRefusal);
}

TEST(RunbookChecks, OversizedManifestReportsTheCanonicalWriter) {
  Json entry = fixture_revision();
  Json& steps = entry["manifest"]["steps"];
  // Within every other rule: 512 steps of long display titles.
  for (int i = 2; i < 512; ++i) {
    // A copy, so the first step keeps its own id and title while the copies are renamed and
    // appended.
    Json step = steps[0];
    // Ids run from step-x2 to step-x511. These 510 steps and the fixture's two make 512, with no
    // id repeated, since a repeated id would be refused first.
    step["step_id"] = "step-x" + std::to_string(i);
    step["title"] = std::string(512, 't');
    steps.push_back(step);
  }
  reseal_revision(entry);
  // The sentence differs from kRefusal, which shows that the manifest got past the rules and was
  // stopped by the canonical writer.
  EXPECT_EQ(parse(entry), "Canonical value exceeds limit.");
}

// Passes the text's own digest, so the digest comparison always agrees and a refusal can only come
// from the text's shape or its source id. The ids allowed are src-1 and src-2.
std::string step_command(std::string_view text) {
  const std::vector<Json> allowed = {"src-1", "src-2"};
  return message(check_runbook_step_command(text, test_support::sha256_text(text), allowed));
}

TEST(RunbookChecks, StepCommandPrintsOneReviewLiteral) {
  const std::vector<Json> allowed = {"src-1"};
  // The result is a string_view, so the text it may point into is kept in a named string until the
  // comparison is done.
  const std::string text = test_support::kStepCommand;
  const Result<std::string_view> literal =
      check_runbook_step_command(text, test_support::sha256_text(text), allowed);
  ASSERT_TRUE(literal) << literal.error().message;
  EXPECT_EQ(*literal, "VAREX_REVIEW_OK");

  // A step whose source command digest differs is refused.
  EXPECT_EQ(message(check_runbook_step_command(text, std::string(64, 'a'), allowed)), kRefusal);
  // The digest is of the exact bytes: one more blank changes it.
  EXPECT_EQ(
      message(check_runbook_step_command(text + " ", test_support::sha256_text(text), allowed)),
      kRefusal);
}

TEST(RunbookChecks, StepCommandShapeTable) {
  // Shows two variations that are accepted: the READY literal, and a note that is a string instead
  // of null.
  const std::string ok =
      R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_READY'","source_id":"src-2","note":"n"})";
  EXPECT_EQ(step_command(ok), "ok");
  // The blank after the closing quote is inside the command string. The command has to match
  // exactly and is not trimmed.
  EXPECT_EQ(
      step_command(
          R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK' ","source_id":"src-1","note":null})"),
      kRefusal);
  // A step without a note has to say so with null; leaving the member out is refused.
  EXPECT_EQ(
      step_command(R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1"})"),
      kRefusal);
  // The shape is right, but src-3 is not among the ids that step_command() allows.
  EXPECT_EQ(
      step_command(
          R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-3","note":null})"),
      kRefusal);
  // 4,096 characters is the longest note accepted. The last two characters appended close the
  // string and the object.
  const std::string note_4096 =
      R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1","note":")" +
      std::string(4096, 'n') + "\"}";
  EXPECT_EQ(step_command(note_4096), "ok");
  const std::string note_4097 =
      R"({"command":"/usr/bin/printf '%s' 'VAREX_REVIEW_OK'","source_id":"src-1","note":")" +
      std::string(4097, 'n') + "\"}";
  EXPECT_EQ(step_command(note_4097), kRefusal);
  std::string long_text = note_4096;
  // Inserting two characters before the end puts the filler ahead of the closing quote and brace,
  // so the text remains valid JSON. The text has 4,178 characters at this point, so 4,015 are
  // added.
  long_text.insert(long_text.size() - 2, std::string(8193 - long_text.size(), 'n'));
  ASSERT_EQ(long_text.size(), 8193u);
  EXPECT_EQ(step_command(long_text), kRefusal);
  // Text that does not parse comes back as the ordinary refusal, not as an exception.
  EXPECT_EQ(step_command("not json"), kRefusal);
}

// A selection that passes, with several members placed right at their limits: 30 seconds,
// 1,048,576 bytes and revision 1. A test can then cross a limit by changing one of them by one.
Selection sample_selection() {
  Selection selection;
  selection.source.runbook_id = "3f0c2a8e-5b1d-4c7e-9a2f-1e6d8b4c0a91";
  selection.source.runbook_revision = 1;
  selection.source.manifest_digest = std::string(64, 'a');
  selection.source.plan_id = "plan.restart";
  selection.source.plan_digest = std::string(64, 'b');
  selection.source.step_id = "step-1";
  selection.source.step_digest = std::string(64, 'c');
  selection.source.command_index = 0;
  selection.source.source_command_digest = std::string(64, 'd');
  selection.proposal_id = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  selection.timeout_seconds = 30;
  selection.output_limit_bytes = 1'048'576;
  return selection;
}

TEST(RunbookChecks, SourceBindingLimits) {
  EXPECT_EQ(message(check_runbook_source_binding(sample_selection())), "ok");
  const std::vector<std::pair<const char*, std::function<void(Selection&)>>> refused = {
      {"timeout 31", [](Selection& s) { s.timeout_seconds = 31; }},
      {"output 1,048,577", [](Selection& s) { s.output_limit_bytes = 1'048'577; }},
      {"command index 128", [](Selection& s) { s.source.command_index = 128; }},
      {"revision 0", [](Selection& s) { s.source.runbook_revision = 0; }},
      {"upper-case uuid",
       [](Selection& s) { s.proposal_id = "0B7E9C1A-2D3F-4A5B-8C6D-7E8F9A0B1C2D"; }},
      {"plan id with a slash", [](Selection& s) { s.source.plan_id = "plan/restart"; }},
  };
  for (const auto& [name, change] : refused) {
    // Built anew for each row, so that one row's change does not carry over into the next.
    Selection selection = sample_selection();
    change(selection);
    EXPECT_EQ(message(check_runbook_source_binding(selection)), kRefusal) << name;
  }
  Selection edge = sample_selection();
  // 127 is the last command index allowed; the table above refuses 128.
  edge.source.command_index = 127;
  EXPECT_EQ(message(check_runbook_source_binding(edge)), "ok");
}

// A review can be used from the second it was observed until 120 seconds later. Observed at 1000,
// it passes at 1120 and is refused at 1121, and also at 999, before it was made.
TEST(RunbookChecks, DependencyReviewMustStayCurrent) {
  terminal_runbook_dependencies::DependencyReview review;
  review.digest = std::string(64, 'e');
  review.source_state_digest = std::string(64, 'f');
  review.source = Json{{"step_id", "step-2"}};
  review.steps = Json::array({Json{{"step_id", "step-1"}}});
  review.observed_at = 1000;
  review.prerequisites_met = true;
  // The steps equal the review's. The digest "x" does not, and the check still passes at 1120, so
  // here a differing conditions digest alone is no reason to refuse.
  const Json conditions = {{"snapshot", {{"steps", review.steps}}}, {"digest", "x"}};
  // Captures the review by reference, so the change to prerequisites_met further down is seen by
  // later calls. The source and its state digest are the review's own and therefore always match.
  const auto check = [&](std::uint64_t now) {
    return message(check_dependency_review_current(review, review.source,
                                                   review.source_state_digest, conditions, now));
  };
  EXPECT_EQ(check(1120), "ok");
  EXPECT_EQ(check(1121), kRefusal);
  EXPECT_EQ(check(999), kRefusal);
  review.prerequisites_met = false;
  // At 1000 the review has no age at all, so the refusal can only be due to the unmet
  // prerequisites.
  EXPECT_EQ(check(1000), kRefusal);
}

}  // namespace revision_test
}  // namespace
}  // namespace tessaline::terminal_runbook
