// Audit acknowledgement recovery: the scope, then the selection, then the
// fixed sentence, and for the commit its digest before everything.
#include "src/governed/proofs/ack_rpc.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/governed/runbook/projections.h"
#include "tests/support/runbook_history_selection.h"

namespace tessaline::terminal_runbook_ack_rpc {
namespace {
namespace ack_rpc_test {

using test_support::kRunbookHistoryDigest;
using test_support::runbook_history_scope;
using test_support::runbook_history_selection;

const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kUnavailable(kAuditAcknowledgementUnavailable);
const std::string kCommandRefusal =
    "Refresh the exact original runbook command, current source conditions and independent "
    "review authority.";
// The first member has 129 characters, which is enough for the scope to be refused.
const policy::Scope kBadScope{std::string(129, 't'), "workspace.1"};

// No case expects "success", so a call that succeeds against expectation fails its comparison and
// prints that word.
std::string answer(const Result<Json>& result) {
  return result ? std::string("success") : result.error().message;
}

TEST(AuditAck, ScopeThenSelectionThenTheFixedSentence) {
  using Edit = std::function<void(policy::Scope&, terminal_runbook::HistorySelection&)>;
  // Even the unedited pair ends in an error: kUnavailable is the answer once scope and selection
  // have both passed. The other sentences tell which check stopped the call.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"valid", [](auto&, auto&) {}, kUnavailable},
      {"invalid scope", [](auto& s, auto&) { s = kBadScope; }, "Invalid terminal scope."},
      {"invalid scope before a malformed selection",
       [](auto& s, auto& h) {
         // Both inputs are faulty here, and the sentence shows that the scope is judged first.
         s = kBadScope;
         h.grant_id = "not-a-uuid";
       },
       "Invalid terminal scope."},
      {"upper-case grant id",
       [](auto&, auto& h) { h.grant_id = "6A1F8E0C-3B5D-4C7E-9F2A-1D3C5E7F9A0B"; }, kSaved},
      {"braced grant id", [](auto&, auto& h) { h.grant_id = "{" + h.grant_id + "}"; }, kSaved},
      {"device id not a uuid", [](auto&, auto& h) { h.device_id = "device-1"; }, kSaved},
      {"upper-case review digest",
       [](auto&, auto& h) { h.command.review_digest = std::string(64, 'A'); }, kCommandRefusal},
      {"grant id checked before the command",
       [](auto&, auto& h) {
         // A bad review digest alone gives kCommandRefusal, as in the case above, so kSaved can
         // come here from the grant id alone.
         h.grant_id = "x";
         h.command.review_digest = "short";
       },
       kSaved},
  };
  for (const auto& c : cases) {
    // Scope and selection are built again for each case, so an edit cannot leak into the next one.
    policy::Scope scope = runbook_history_scope();
    terminal_runbook::HistorySelection selection = runbook_history_selection();
    c.edit(scope, selection);
    EXPECT_EQ(answer(recover_audit_acknowledgement(scope, selection)), c.expected) << c.name;
  }
}

TEST(AuditAck, CommitChecksItsDigestFirstAndCarriesReviewedAt) {
  terminal_runbook::AckCommitSelection commit{runbook_history_selection(), 0,
                                              kRunbookHistoryDigest};
  EXPECT_EQ(answer(recover_audit_acknowledgement_commit(runbook_history_scope(), commit)),
            kUnavailable);
  // The reviewed time goes from 0 to a large value and the answer stays the same, so here it is
  // passed along without being judged.
  commit.reviewed_at = 1'800'000'000;
  EXPECT_EQ(answer(recover_audit_acknowledgement_commit(runbook_history_scope(), commit)),
            kUnavailable);
  // The digests are in turn upper case, one character short, one too long, empty, and of the right
  // length but with a letter outside hexadecimal.
  for (const std::string& digest : {std::string(64, 'A'), std::string(63, 'a'),
                                    std::string(65, 'a'), std::string(), std::string(64, 'g')}) {
    commit.reconciliation_digest = digest;
    // The bad scope alone would give its own sentence; kSaved shows that the digest is looked at
    // before it.
    EXPECT_EQ(answer(recover_audit_acknowledgement_commit(kBadScope, commit)), kSaved) << digest;
  }
}

// Through the program's command table: the rows read their arguments, the
// table checks the window, the bodies answer.
TEST(AuditAck, TheThreeCommandsThroughTheTable) {
  // The table comes without its access check, so that check cannot answer ahead of the window rule
  // and the command bodies.
  test_support::HeadlessApp app(test_support::program_table_without_access_check());
  const Json args =
      test_support::runbook_history_args(runbook_history_selection(), runbook_history_scope());
  for (const char* name :
       {"terminal_runbook_audit_reconcile_review", "terminal_runbook_audit_reconcile_check"}) {
    // A call that names no window reaches the body. The same arguments sent from "other" are
    // stopped at the table, with the sentence for a bad saved authorization.
    const auto main = app.call(name, args.dump());
    EXPECT_FALSE(main.ok);
    EXPECT_EQ(main.value, kUnavailable) << name;
    EXPECT_EQ(app.call(name, args.dump(), "other").value, kSaved) << name;
  }
  const std::string commit = "terminal_runbook_audit_reconcile_commit";
  // Combines a bad scope with an upper-case digest. Both calls below give kSaved, the first for
  // its window and the second for its digest, which again comes before the scope.
  Json upper = test_support::runbook_history_args(runbook_history_selection(), kBadScope,
                                                  std::string(64, 'F'));
  EXPECT_EQ(app.call(commit, upper.dump(), "other").value, kSaved);
  EXPECT_EQ(app.call(commit, upper.dump()).value, kSaved);
  const Json valid = test_support::runbook_history_args(
      runbook_history_selection(), runbook_history_scope(), kRunbookHistoryDigest);
  // With sound arguments the two answers part: the body gives kUnavailable, and the call from
  // "other" still gives kSaved, which can now come from the window alone.
  EXPECT_EQ(app.call(commit, valid.dump()).value, kUnavailable);
  EXPECT_EQ(app.call(commit, valid.dump(), "other").value, kSaved);
}

}  // namespace ack_rpc_test
}  // namespace
}  // namespace tessaline::terminal_runbook_ack_rpc
