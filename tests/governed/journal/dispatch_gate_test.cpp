// The runbook part of a command journal against its binding's grant times:
// every rule of the dispatch context, the 120-second issue window and the
// expiry bound.
#include "src/governed/journal/dispatch_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/result_message.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace dispatch_gate_test {

using terminal_runbook::RunbookContext;
using test_support::message;

// All refusals share this one text, so a test can't tell from the message which rule refused. That
// is why a case changes a single thing in a context that otherwise passes.
constexpr const char* kInvalid = "Runbook journal source context invalid.";
constexpr std::uint64_t kOriginal = 1'800'000'000;
// Serves for all nine digest members. The check looks at the form of a digest, 64 lower-case hex
// characters, and not at what was hashed, so one value repeated passes.
const std::string kDigest(64, 'a');

// The baseline that passes; it is returned by value, so a test can change its own copy without
// touching the next case. The all-zero original request id passes too: the rule is on the UUID
// form.
RunbookContext context() {
  RunbookContext c;
  c.schema_version = 1;
  c.kind = "terminal_runbook_dispatch_context";
  c.proposal_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // Filled by position, so a new or moved member of the source shifts the values after it. The
  // plan and step ids hold '.' and ':' to show that both characters are accepted in an id.
  c.source = {"11111111-2222-4333-8444-555555555555",
              1,
              kDigest,
              "plan.1",
              kDigest,
              "step:1",
              kDigest,
              0,
              kDigest};
  c.source_state_digest = kDigest;
  c.conditions_digest = kDigest;
  c.authority_digest = kDigest;
  c.original_request_id = "00000000-0000-0000-0000-000000000000";
  c.original_request_digest = kDigest;
  c.original_issued_at = kOriginal;
  c.device_public_hex = kDigest;
  return c;
}

TEST(RunbookJournalSource, IssuedWithin120SecondsOfTheOriginalRequest) {
  struct Case {
    std::uint64_t issued_at;
    std::uint64_t expires_at;
    bool valid;
  };
  // Both ends of the window count as inside: 120 seconds after the original passes, 121 fails, and
  // so does one second before it. Expiry may reach 2^53 - 1 but not 2^53. A far-off expiry passes,
  // so this check puts no limit on the time between issue and expiry.
  const Case cases[] = {
      {kOriginal, kOriginal + 60, true},
      {kOriginal + 120, kOriginal + 180, true},
      {kOriginal + 121, kOriginal + 180, false},
      {kOriginal - 1, kOriginal + 60, false},
      {0, kOriginal, false},
      {kOriginal, 9'007'199'254'740'991, true},
      {kOriginal, 9'007'199'254'740'992, false},
      {kOriginal, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    // The label's subtraction is unsigned: the row issued one second early prints
    // 18446744073709551615, not -1.
    EXPECT_EQ(message(check_runbook_journal_source(context(), c.issued_at, c.expires_at)),
              c.valid ? "ok" : kInvalid)
        << c.issued_at - kOriginal << " " << c.expires_at;
  }
}

TEST(RunbookJournalSource, EveryMemberRule) {
  struct Case {
    const char* what;
    // Applied to a fresh context, so it need only make the one change that the case is about.
    std::function<void(RunbookContext&)> change;
    bool valid;
  };
  const std::string upper = "A" + std::string(63, 'a');
  const Case cases[] = {
      {"as built", [](RunbookContext&) {}, true},
      {"revision 128, index 127, 128-byte ids",
       [](RunbookContext& c) {
         // The ranges differ by one because revisions count from 1 and command indexes from 0: 1
         // to 128 against 0 to 127. The rows below step just outside, with 0, 129 and 128.
         c.source.runbook_revision = 128;
         c.source.command_index = 127;
         c.source.plan_id = std::string(128, 'p');
         // Dots alone pass, as the id rule asks for no letter or digit.
         c.source.step_id = "..";
       },
       true},
      {"schema 2", [](RunbookContext& c) { c.schema_version = 2; }, false},
      {"another kind", [](RunbookContext& c) { c.kind = "terminal_runbook_dispatch"; }, false},
      {"proposal id upper case",
       [](RunbookContext& c) { c.proposal_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, false},
      {"session id braced", [](RunbookContext& c) { c.session_id = "{" + c.session_id + "}"; },
       false},
      {"original request id empty", [](RunbookContext& c) { c.original_request_id.clear(); },
       false},
      {"runbook id not a uuid", [](RunbookContext& c) { c.source.runbook_id = "rb-1"; }, false},
      {"revision 0", [](RunbookContext& c) { c.source.runbook_revision = 0; }, false},
      {"revision 129", [](RunbookContext& c) { c.source.runbook_revision = 129; }, false},
      {"command index 128", [](RunbookContext& c) { c.source.command_index = 128; }, false},
      {"plan id empty", [](RunbookContext& c) { c.source.plan_id.clear(); }, false},
      {"plan id of 129", [](RunbookContext& c) { c.source.plan_id = std::string(129, 'p'); },
       false},
      {"step id with a space", [](RunbookContext& c) { c.source.step_id = "step 1"; }, false},
  };
  for (const Case& c : cases) {
    RunbookContext changed = context();
    c.change(changed);
    // Issue and expiry lie well inside the bounds, so a refusal can come only from the member that
    // was changed.
    EXPECT_EQ(message(check_runbook_journal_source(changed, kOriginal + 1, kOriginal + 60)),
              c.valid ? "ok" : kInvalid)
        << c.what;
  }
}

TEST(RunbookJournalSource, AnUpperCaseDigitInAnyOfTheNineDigests) {
  using Member = std::string RunbookContext::*;
  using SourceMember = std::string policy::Source::*;
  // Pointers to members let one loop put the same bad value into each digest in turn. Five digests
  // belong to the context itself and four to its source. A digest added to either type must be
  // listed here to be covered.
  const Member own[] = {&RunbookContext::source_state_digest, &RunbookContext::conditions_digest,
                        &RunbookContext::authority_digest, &RunbookContext::original_request_digest,
                        &RunbookContext::device_public_hex};
  const SourceMember of_source[] = {&policy::Source::manifest_digest, &policy::Source::plan_digest,
                                    &policy::Source::step_digest,
                                    &policy::Source::source_command_digest};
  // Four ways to break the form: an upper-case digit, one character short, one too many, and a
  // letter past 'f' at the right length.
  const std::string bad[] = {"A" + std::string(63, 'a'), std::string(63, 'a'), std::string(65, 'a'),
                             std::string(63, 'a') + "g"};
  int checked = 0;
  for (const std::string& digest : bad) {
    for (Member member : own) {
      RunbookContext changed = context();
      changed.*member = digest;
      EXPECT_EQ(message(check_runbook_journal_source(changed, kOriginal, kOriginal)), kInvalid);
      ++checked;
    }
    for (SourceMember member : of_source) {
      RunbookContext changed = context();
      changed.source.*member = digest;
      EXPECT_EQ(message(check_runbook_journal_source(changed, kOriginal, kOriginal)), kInvalid);
      ++checked;
    }
  }
  // Four bad values times nine members, 5 + 4, make 36. The count fails if a list loses an entry,
  // which the loops alone would pass over in silence.
  EXPECT_EQ(checked, 36);
}

}  // namespace dispatch_gate_test
}  // namespace
}  // namespace tessaline::terminal_command_journal
