/*
 * Checks check_finite_diagnostic_proposal one rule at a time, starting from a selection that is
 * accepted as it stands. Each row applies one change to a new copy and states whether the result
 * still passes. Refusals share a single sentence, so the row's name is what tells a maintainer
 * which rule gave way.
 */
#include "src/terminal_proposal/request_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/result_message.h"

namespace tessaline::terminal_provider {
namespace {
namespace request_checks_test {

using terminal_proposal::Selection;

// Timeout 300 and output 1,048,576 are the largest values accepted, so the unchanged first row
// also proves that both upper limits are inclusive.
Selection finite() {
  return {"0B7E9C1A2D3F4A5B8C6D7E8F9A0B1C2D", 1, std::nullopt, "VAREX_REVIEW_OK", 300, 1'048'576};
}

TEST(FiniteDiagnosticProposal, EachRuleRefusesWithTheOneSentence) {
  // 64 lower-case hex characters, the accepted shape of a previous digest. The rows that use it
  // refer to this variable, so it has to outlive the loop.
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::function<void(Selection&)> change;
    bool accepted;
  } cases[] = {
      {"upper-case 32-digit id", [](Selection&) {}, true},
      {"braced id", [](Selection& s) { s.proposal_id = "{0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d}"; },
       true},
      {"URN id",
       [](Selection& s) { s.proposal_id = "urn:uuid:0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"; }, true},
      {"not a UUID", [](Selection& s) { s.proposal_id = "proposal-1"; }, false},
      {"revision 0", [](Selection& s) { s.revision = 0; }, false},
      {"revision 129", [](Selection& s) { s.revision = 129; }, false},
      {"revision 1 with a previous digest", [&](Selection& s) { s.previous_digest = digest; },
       false},
      {"revision 2 without one", [](Selection& s) { s.revision = 2; }, false},
      {"revision 2 with one",
       [&](Selection& s) {
         // Revision and digest go together: revision 1 must have no previous digest and revision 2
         // must have one.
         s.revision = 2;
         s.previous_digest = digest;
       },
       true},
      {"upper-case previous digest",
       [](Selection& s) {
         // Same length and same digits as the accepted digest, but in upper case. Proposal ids
         // allow either case, digests do not.
         s.revision = 2;
         s.previous_digest = std::string(64, 'A');
       },
       false},
      {"other literal case", [](Selection& s) { s.literal = "varex works"; }, false},
      {"trailing space", [](Selection& s) { s.literal = "Varex Works "; }, false},
      {"revision 128 with one",
       [&](Selection& s) {
         // 128 is accepted, given a previous digest.
         s.revision = 128;
         s.previous_digest = digest;
       },
       true},
      {"second literal", [](Selection& s) { s.literal = "VAREX_REVIEW_READY"; }, true},
      {"third literal", [](Selection& s) { s.literal = "Varex Works"; }, true},
      {"timeout and output 1",
       [](Selection& s) {
         // Both lower limits at once. The rows below step just outside each limit singly, at 0 and
         // at one above the maximum.
         s.timeout_seconds = 1;
         s.output_limit_bytes = 1;
       },
       true},
      {"timeout 0", [](Selection& s) { s.timeout_seconds = 0; }, false},
      {"timeout 301", [](Selection& s) { s.timeout_seconds = 301; }, false},
      {"output 0", [](Selection& s) { s.output_limit_bytes = 0; }, false},
      {"output 1,048,577", [](Selection& s) { s.output_limit_bytes = 1'048'577; }, false},
  };
  for (const auto& c : cases) {
    // A new copy per row, since the changes would otherwise pile up.
    Selection selection = finite();
    c.change(selection);
    EXPECT_EQ(test_support::message(check_finite_diagnostic_proposal(selection)),
              c.accepted ? "ok" : "Only the finite public diagnostic proposal is supported.")
        << c.name;
  }
}

}  // namespace request_checks_test
}  // namespace
}  // namespace tessaline::terminal_provider
