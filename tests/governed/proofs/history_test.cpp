// The read-back check of a retained runbook process record, on the record a
// real run through the dispatch worker left: accepted as it is, and each
// refusal caused by one change of it.
#include "src/governed/proofs/history.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_process_history {
namespace {
namespace history_test {

using test_support::message;

// Written out in full, so a change to the wording in the checked code fails these tests.
constexpr const char* kRefusal =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

// The order of members matters: run is initialised last because it uses both the fixture and the
// directory. Every test gets its own dispatch run.
struct RetainedRun : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  test_support::RunbookRun run =
      test_support::run_runbook_test_dispatch(fixture, temp.path() / "grant");

  // The grant view comes unchanged from the fixture, so the record is the only thing a test
  // varies.
  std::string check(const RetainedProcessRecord& record) const {
    return message(read_runbook_process_history(record, fixture.grant_view()));
  }
};

using RunbookProcessHistory = RetainedRun;

TEST_F(RunbookProcessHistory, AcceptsTheSixEventRecordOfItsGrant) {
  const RetainedProcessRecord record = run.record();
  // Stops here if the count is wrong. The tests that drop the last event or change the one at
  // index 2 rely on this length.
  ASSERT_EQ(record.journal.size(), 6u);
  EXPECT_EQ(check(record), "ok");
}

TEST_F(RunbookProcessHistory, RefusesTheFirstFiveEvents) {
  RetainedProcessRecord record = run.record();
  // Only the end is missing and the five remaining events still follow one another, so the answer
  // is the general refusal and not the continuity sentence.
  record.journal.erase(record.journal.end() - 1);
  EXPECT_EQ(check(record), kRefusal);
}

TEST_F(RunbookProcessHistory, RefusesAChangedEventHash) {
  RetainedProcessRecord record = run.record();
  // A hash that no longer fits its event breaks the chain in the middle, which has a sentence of
  // its own.
  record.journal[2]["hash"] = std::string(64, '0');
  EXPECT_EQ(check(record), "Command journal continuity invalid.");
}

TEST_F(RunbookProcessHistory, RefusesOneChangeOfTheRecord) {
  // The expected text is kept per row because not every row gives the general refusal: one reports
  // an unsafe number and one is accepted.
  struct Case {
    const char* name;
    std::function<void(RetainedProcessRecord&)> change;
    const char* expected;
  };
  // The return type Json& is essential. A lambda without it would return a copy, and the change
  // would never reach the record.
  const auto outcome = [](RetainedProcessRecord& r) -> Json& { return r.process_proof["outcome"]; };
  const auto report = [&](RetainedProcessRecord& r) -> Json& { return outcome(r)["report"]; };
  // The numeric rows sit on their limits. 2^53 is one above the largest safe integer,
  // 9,007,199,254,740,991, and 2,147,483,648 is one above the largest signed 32-bit value. A
  // preparation time equal to the deadline is already too late. The row expecting ok shows that a
  // public output holding another step's literal is not refused here.
  const std::vector<Case> cases = {
      {"proof with a third member", [](auto& r) { r.process_proof["extra"] = 1; }, kRefusal},
      {"outcome without the unlock flag",
       [&](auto& r) { outcome(r).erase("dependency_unlock_authorized"); }, kRefusal},
      {"report with a 20th member", [&](auto& r) { report(r)["extra"] = nullptr; }, kRefusal},
      {"outcome journal differs",
       [&](auto& r) { outcome(r)["journal"].erase(outcome(r)["journal"].end() - 1); }, kRefusal},
      {"prepared at the deadline",
       [&](auto& r) { outcome(r)["prepared_at"] = test_support::kRunbookDeadline; }, kRefusal},
      {"prepared at 2^53", [&](auto& r) { outcome(r)["prepared_at"] = 9'007'199'254'740'992ULL; },
       "Canonical numbers must be safe integers."},
      {"prepared before the consumption",
       [&](auto& r) { outcome(r)["prepared_at"] = test_support::kRunbookAt + 1; }, kRefusal},
      {"unlock authorized", [&](auto& r) { outcome(r)["dependency_unlock_authorized"] = true; },
       kRefusal},
      {"report outcome unknown", [&](auto& r) { report(r)["outcome"] = "unknown"; }, kRefusal},
      {"exit code beyond 32 bits", [&](auto& r) { report(r)["exit_code"] = 2'147'483'648LL; },
       kRefusal},
      {"output digest in upper case",
       [&](auto& r) {
         std::string d = report(r)["output_digest"];
         // toupper is undefined for negative values other than EOF, hence the cast to unsigned
         // char first.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         report(r)["output_digest"] = d;
       },
       kRefusal},
      {"another consumption", [&](auto& r) { report(r)["consumption_id"] = "x"; }, kRefusal},
      {"retry authorized", [&](auto& r) { report(r)["retry_authorized"] = true; }, kRefusal},
      {"operation id in upper case",
       [&](auto& r) { report(r)["operation_id"] = "6A1F8E0C-3B5D-4C7E-9F2A-1D3C5E7F9A0B"; },
       kRefusal},
      {"succeeded without a marker", [&](auto& r) { report(r)["public_output"] = "hi"; }, kRefusal},
      {"succeeded with a public output of another step's literal",
       [&](auto& r) { report(r)["public_output"] = "Varex Works"; }, "ok"},
      {"code of another outcome", [&](auto& r) { report(r)["code"] = "failed"; }, kRefusal},
      {"another grant id",
       [&](auto& r) { report(r)["grant_id"] = "22222222-2222-4222-8222-222222222223"; }, kRefusal},
  };
  for (const Case& c : cases) {
    // Each row starts from a new record, so it contains one change and not those of earlier rows.
    RetainedProcessRecord record = run.record();
    c.change(record);
    EXPECT_EQ(check(record), c.expected) << c.name;
  }
}

TEST_F(RunbookProcessHistory, RefusesAJournalOfAnotherGrant) {
  RetainedProcessRecord record = run.record();
  // Every entry gets the same other nonce, so the entries still agree with each other and the
  // mismatch shows only against the grant.
  for (Json& entry : record.journal)
    entry["binding"]["nonce"] = "33333333-3333-4333-8333-333333333334";
  EXPECT_EQ(check(record), "Retained runbook metadata does not match the original authorization.");
}

TEST(RunbookProcessHistoryError, DurabilitySentence) {
  // The function returns a bare error; wrapping it in a Result lets message read it like any other
  // outcome.
  EXPECT_EQ(message(Result<void>(process_proof_durability_error())),
            "Source process proof durability unavailable. Reconciliation is required.");
}

}  // namespace history_test
}  // namespace
}  // namespace tessaline::terminal_runbook_process_history
