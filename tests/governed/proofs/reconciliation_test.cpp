// Interrupted result metadata recovery: the selection before the scope
// (the other way round from the acknowledgement commands), then the fixed
// sentence; the commit's digest before everything.
#include "src/governed/proofs/reconciliation.h"

#include <gtest/gtest.h>

#include "src/governed/runbook/projections.h"
#include "tests/support/runbook_history_selection.h"

namespace tessaline::terminal_runbook_reconciliation {
namespace {
namespace reconciliation_test {

using test_support::kRunbookHistoryDigest;
using test_support::runbook_history_scope;
using test_support::runbook_history_selection;

// Shows which refusal wins when the recovery functions get a broken selection, scope or commit
// digest. Well-formed input ends in kUnavailable, so no call here succeeds. Each test includes a
// call with more than one input broken, and the sentence that comes back tells which rule was
// applied first. The last test sends the same kinds of input through the command table by name.
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kUnavailable(kInterruptedResultRecoveryUnavailable);
const policy::Scope kBadScope{"", "workspace.1"};

// No expectation below equals "success", so an unexpected success fails the comparison and is
// readable in the output.
std::string answer(const Result<Json>& result) {
  return result ? std::string("success") : result.error().message;
}

TEST(ProcessReconcile, SelectionThenScopeThenTheFixedSentence) {
  const policy::Scope scope = runbook_history_scope();
  terminal_runbook::HistorySelection selection = runbook_history_selection();
  EXPECT_EQ(answer(recover_interrupted_result_metadata(scope, selection)), kUnavailable);
  EXPECT_EQ(answer(recover_interrupted_result_metadata(kBadScope, selection)),
            "Invalid terminal scope.");
  // The length of 64 is right and B is a hex digit, so it is the upper case that is refused. The
  // review digest has a sentence of its own, unlike the grant id below.
  selection.command.review_digest = std::string(64, 'B');
  EXPECT_EQ(answer(recover_interrupted_result_metadata(scope, selection)),
            "Refresh the exact original runbook command, current source conditions and "
            "independent review authority.");
  selection = runbook_history_selection();
  // The last group has 11 digits instead of 12. The scope is bad as well, and getting kSaved
  // instead of the scope's sentence proves that the selection is judged first.
  selection.grant_id = "22222222-2222-4222-8222-22222222222";
  EXPECT_EQ(answer(recover_interrupted_result_metadata(kBadScope, selection)), kSaved);
}

TEST(ProcessReconcile, CommitDigestFirstWhateverItsReviewTime) {
  terminal_runbook::CommitSelection commit{runbook_history_selection(), 0, kRunbookHistoryDigest};
  // The largest value is 2^64 - 1, far above the safe integer range, and still gets the fixed
  // sentence: the review time causes no refusal of its own.
  for (const std::uint64_t reviewed_at :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{18'446'744'073'709'551'615u}}) {
    commit.reviewed_at = reviewed_at;
    EXPECT_EQ(answer(recover_interrupted_result_metadata_commit(runbook_history_scope(), commit)),
              kUnavailable);
  }
  // Digest, grant id and scope are all broken here; the answer is not the scope's sentence, so the
  // scope comes later.
  commit.reconciliation_digest = std::string(64, 'C');
  commit.history.grant_id = "x";
  EXPECT_EQ(answer(recover_interrupted_result_metadata_commit(kBadScope, commit)), kSaved);
}

TEST(ProcessReconcile, TheTwoCommandsThroughTheTable) {
  test_support::HeadlessApp app(test_support::program_table_without_access_check());
  const std::string review = "terminal_runbook_process_reconcile_review";
  const std::string commit = "terminal_runbook_process_reconcile_commit";
  const Json args =
      test_support::runbook_history_args(runbook_history_selection(), runbook_history_scope());
  EXPECT_EQ(app.call(review, args.dump()).value, kUnavailable);
  // These arguments just reached the fixed sentence from the default window, so the window name
  // alone causes this refusal.
  EXPECT_EQ(app.call(review, args.dump(), "other").value, kSaved);
  const Json valid = test_support::runbook_history_args(
      runbook_history_selection(), runbook_history_scope(), kRunbookHistoryDigest);
  EXPECT_EQ(app.call(commit, valid.dump()).value, kUnavailable);
  EXPECT_EQ(app.call(commit, valid.dump(), "other").value, kSaved);
  const Json upper = test_support::runbook_history_args(runbook_history_selection(), kBadScope,
                                                        std::string(64, 'D'));
  EXPECT_EQ(app.call(commit, upper.dump()).value, kSaved);
}

}  // namespace reconciliation_test
}  // namespace
}  // namespace tessaline::terminal_runbook_reconciliation
