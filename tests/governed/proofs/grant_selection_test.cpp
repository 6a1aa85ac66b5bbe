// The grant selection check: the two sentences it can give.
#include "src/governed/proofs/grant_selection.h"

#include <gtest/gtest.h>

#include <string>

#include "src/governed/runbook/projections.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace grant_selection_test {

using test_support::message;

// A selection that passes. Each refusal below starts from a new copy and changes one member.
terminal_runbook::GrantSelection selection() {
  terminal_runbook::GrantSelection value;
  value.source = test_support::runbook_source();
  value.proposal_id = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  value.review_digest = std::string(64, '1');
  value.authority_digest = std::string(64, '2');
  return value;
}

TEST(RunbookChecks, GrantSelectionSentences) {
  EXPECT_EQ(message(check_runbook_selection(selection())), "ok");
  terminal_runbook::GrantSelection upper = selection();
  // Length and digits are right and only the case is wrong, so digests must be lower-case hex. A
  // bad digest outside the source asks for a refresh.
  upper.review_digest = std::string(64, 'A');
  EXPECT_EQ(message(check_runbook_selection(upper)), terminal_runbook::kRefreshRunbookAuthority);
  terminal_runbook::GrantSelection bad_source = selection();
  // A fault inside the source gives the other sentence, even though this too is a malformed
  // digest.
  bad_source.source.step_digest = "short";
  EXPECT_EQ(message(check_runbook_selection(bad_source)), terminal_runbook::kRunbookSourceRefusal);
  terminal_runbook::GrantSelection index = selection();
  // An index of 128 is out of range, and it is reported as a fault of the source as well.
  index.source.command_index = 128;
  EXPECT_EQ(message(check_runbook_selection(index)), terminal_runbook::kRunbookSourceRefusal);
}

}  // namespace grant_selection_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization
