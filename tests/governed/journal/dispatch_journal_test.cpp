// The opening of a dispatch journal: this platform's opener checks and
// refuses; the runbook path builds the binding and the runbook part from a
// verified grant, which the test opener then writes as a journal that loads
// and matches the grant it was made under.
#include "src/governed/journal/dispatch_journal.h"

#include <gtest/gtest.h>

#include "src/governed/journal/runbook_audit.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace dispatch_journal_test {

using test_support::journal_binding;
using test_support::journal_runbook_context;
using test_support::kJournalIssuedAt;
using test_support::message;

// On this platform this is the best answer an opening can give: it comes after the checks, so
// seeing it means that the binding and context were accepted.
constexpr const char* kUnavailable =
    "The finite diagnostic dispatch journal is unavailable on this platform.";

TEST(DispatchJournalOpening, ThisPlatformChecksThenRefuses) {
  Binding bad_binding = journal_binding();
  // A lifetime of 301 seconds is too long for the binding check.
  bad_binding.expires_at = bad_binding.issued_at + 301;
  RunbookContext bad_context = journal_runbook_context();
  bad_context.original_issued_at = kJournalIssuedAt + 1;  // issued before the original request
  EXPECT_EQ(message(open_dispatch_journal(journal_binding(), std::nullopt)), kUnavailable);
  EXPECT_EQ(message(open_dispatch_journal(journal_binding(), journal_runbook_context())),
            kUnavailable);
  // Both arguments are bad here, and the binding's message wins: the binding is checked before the
  // runbook context. The next call has a good binding and so gets as far as the context.
  EXPECT_EQ(message(open_dispatch_journal(bad_binding, bad_context)),
            "Command journal binding invalid.");
  EXPECT_EQ(message(open_dispatch_journal(journal_binding(), bad_context)),
            "Runbook journal source context invalid.");
  // The opener object gives the same answer as the free function, so code that is handed an opener
  // meets the same refusal.
  EXPECT_EQ(message(system_dispatch_journal_opener().open(journal_binding(), std::nullopt)),
            kUnavailable);
}

// Takes digest, key id and signature from the fixture's binding, so that the binding built from
// this grant can be compared with journal_binding() as a whole.
policy::VerifiedRunbookGrant verified_grant() {
  const Binding b = journal_binding();
  policy::VerifiedRunbookGrant v;
  v.grant = test_support::journal_runbook_grant();
  v.packet.digest = b.grant_digest;
  v.packet.envelope = {b.issuer_key_id, "{}", b.grant_signature};
  return v;
}

TEST(DispatchJournalOpening, RunbookContextFromTheVerifiedGrant) {
  const auto verified = verified_grant();
  const RunbookContext context = journal_runbook_context();
  // With no opener passed, the call ends at the platform's own. The context built from the grant
  // has passed its check by then, or the context message would have come back.
  EXPECT_EQ(message(runbook_dispatch_context(verified, context.device_public_hex,
                                             context.original_issued_at)),
            kUnavailable);

  // Declared before the opener and the journal so that it is destroyed after both.
  test_support::TempDir temp;
  // The second argument is the time the opener writes by; it comes back below as the time of the
  // first event.
  const test_support::DirectoryJournalOpener opener(temp.path() / "grant", kJournalIssuedAt + 1);
  auto journal = runbook_dispatch_context(verified, context.device_public_hex,
                                          context.original_issued_at, opener);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(journal) << message(journal);
  EXPECT_EQ(journal->state.binding, journal_binding());
  EXPECT_EQ(journal->state.runbook, context);
  ASSERT_EQ(journal->state.events.size(), 1u);
  EXPECT_EQ(journal->state.events[0].data.at, kJournalIssuedAt + 1);
  // Reads the journal back from its directory, to show that what was written equals the state held
  // in memory, runbook part included.
  const auto loaded = load_command_journal(temp.path() / "grant");
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(*loaded, journal->state);
  // Closes the circle: the loaded journal is held against the grant, digest and envelope that it
  // was opened with.
  EXPECT_EQ(message(check_retained_runbook_metadata(*loaded, verified.grant, verified.packet.digest,
                                                    verified.packet.envelope)),
            "ok");
}

TEST(DispatchJournalOpening, AGrantIssuedTooLongAfterItsRequest) {
  const auto verified = verified_grant();
  test_support::TempDir temp;
  const test_support::DirectoryJournalOpener opener(temp.path() / "grant", kJournalIssuedAt);
  // The original request lies 121 seconds before the grant's issue, one more than the window
  // allows; the next call moves it to 120 and passes with the same device key.
  EXPECT_EQ(message(runbook_dispatch_context(verified, test_support::journal_digest('9'),
                                             kJournalIssuedAt - 121, opener)),
            "Runbook journal source context invalid.");
  EXPECT_EQ(message(runbook_dispatch_context(verified, test_support::journal_digest('9'),
                                             kJournalIssuedAt - 120, opener)),
            "ok");
  // Here the grant is issued at the very time of the request, so the window is met and only the
  // key's form can fail.
  EXPECT_EQ(message(runbook_dispatch_context(verified, "not a key", kJournalIssuedAt, opener)),
            "Runbook journal source context invalid.");
}

}  // namespace dispatch_journal_test
}  // namespace
}  // namespace tessaline::terminal_command_journal
