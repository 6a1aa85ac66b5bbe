// The printf-literal-v1 profile: a reviewed entry passes exactly when every
// member is the profile's, the target is the reviewed one and a command
// grant carries the reviewed authority; each review marker literal gets the
// same verdict here as from the runbook step command check.
#include "src/governed/runbook/printf_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/revision.h"
#include "tests/support/printf_review.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace printf_profile_test {

using test_support::message;
using test_support::printf_review_entry;
using test_support::reseal_review;

const policy::Scope kScope{"tenant-a", "workspace-1"};
const std::string kChanged(kProfileChanged);

// The expected device, proposal id and digest are read from the entry itself, so they agree with
// it by construction and a refusal points at another rule. The revision and the executable digest
// come from outside the entry, so a test can make them disagree.
std::string check(const review::Entry& entry, std::uint64_t revision = 1) {
  return message(check_printf_literal_proposal(
      entry, kScope, "user-1", entry.record.proposal.device_id, entry.record.proposal.proposal_id,
      revision, entry.digest, test_support::kPrintfExecutableDigest));
}

TEST(PrintfProfile, ReviewedEntryPasses) {
  // The unchanged entry must pass, or the refusals in the tables below would prove nothing.
  EXPECT_EQ(check(printf_review_entry()), "ok");
}

TEST(PrintfProfile, EachLiteralHasOneVerdictOnBothPaths) {
  // The three literals and near misses, through the step command check and
  // through the profile: both accept or both refuse, "Varex Works" (11
  // bytes) included.
  const std::vector<std::string> literals = {
      "VAREX_REVIEW_OK", "VAREX_REVIEW_READY", "Varex Works",      "varex_review_ok",
      "Varex Works  ",   "Varex Wor",          "VAREX_REVIEW_OKAY"};
  // Lists the source id used in the command text below, so the step check cannot refuse for an
  // unknown source.
  const std::vector<Json> sources = {"src-1"};
  for (const std::string& literal : literals) {
    // The JSON text is put together by hand to fix the order of its members. Only the command goes
    // through `dump()`, which adds the quotes and escapes it needs.
    const std::string command = R"({"command":)" +
                                Json(terminal_runbook::review_marker_command(literal)).dump() +
                                R"(,"source_id":"src-1","note":null})";
    // The digest is taken from this very text, so it matches in every round and the literal alone
    // decides the verdict.
    const Result<std::string_view> step =
        terminal_runbook::check_runbook_step_command(command, crypto::sha256_hex(command), sources);
    const std::string profile = check(printf_review_entry(literal));
    // Compares the two verdicts with each other and not with a fixed expectation, so a literal
    // added to one check but not to the other fails here.
    EXPECT_EQ(step.has_value(), profile == "ok") << literal;
    if (step)
      EXPECT_EQ(*step, literal);
    else
      EXPECT_EQ(profile, kChanged) << literal;
  }
  // The loop builds its commands with `review_marker_command`. Here the full command is spelled
  // out, so a change in the helper's quoting or program path cannot go unnoticed.
  EXPECT_TRUE(terminal_runbook::check_runbook_step_command(
      R"({"command":"/usr/bin/printf '%s' 'Varex Works'","source_id":"src-1","note":null})",
      crypto::sha256_hex(
          R"({"command":"/usr/bin/printf '%s' 'Varex Works'","source_id":"src-1","note":null})"),
      sources));
}

TEST(PrintfProfile, ProfileRulesTable) {
  using Change = std::function<void(review::Entry&)>;
  // Each row breaks one rule of an entry that otherwise passes. The numeric rows sit one step
  // outside the range: 0 and 301 for the timeout, 1,048,577 for the output.
  const std::vector<std::pair<const char*, Change>> refused = {
      {"argv alone", [](review::Entry& e) { e.record.proposal.argv = {"%s"}; }},
      {"three items",
       [](review::Entry& e) {
         // The argument list must have exactly the format and the literal; a third item is refused
         // even though the first two are right.
         e.record.proposal.argv = {"%s", "VAREX_REVIEW_OK", "x"};
       }},
      {"timeout 301", [](review::Entry& e) { e.record.proposal.timeout_seconds = 301; }},
      {"timeout 0", [](review::Entry& e) { e.record.proposal.timeout_seconds = 0; }},
      {"output 1,048,577",
       [](review::Entry& e) { e.record.proposal.output_limit_bytes = 1'048'577; }},
      {"a second variable",
       [](review::Entry& e) { e.record.profile.environment["PATH"] = "/usr/bin"; }},
      {"cwd /tmp", [](review::Entry& e) { e.record.profile.cwd = "/tmp"; }},
      {"a configuration path", [](review::Entry& e) { e.record.profile.config.path = "/etc/x"; }},
      {"bounded stdin of zero bytes",
       [](review::Entry& e) {
         // A bounded standard input with a length of 0 would deliver nothing, yet it is refused:
         // the declared kind of input matters, not only how many bytes it holds.
         e.record.profile.standard_input = policy::boundary::BoundedStdin{std::string(64, '0'), 0};
       }},
      {"revision 1 with a previous digest",
       [](review::Entry& e) { e.record.previous_digest = std::string(64, '5'); }},
      {"upper-case digest",
       [](review::Entry& e) { e.record.request_digest = std::string(64, 'A'); }},
      {"upper-case uuid",
       [](review::Entry& e) { e.record.request_id = "AE7C9A1D-2B3E-4F5A-8B6C-7D8E9F0A1B2C"; }},
      {"two targets",
       [](review::Entry& e) { e.record.proposal.targets.push_back("edge-cache-02"); }},
      {"risk", [](review::Entry& e) { e.record.proposal.risk = "mutating"; }},
      {"policy generation 0", [](review::Entry& e) { e.record.policy.generation = 0; }},
      {"another executable digest",
       [](review::Entry& e) { e.record.profile.executable_digest = std::string(64, '1'); }},
  };
  for (const auto& [name, change] : refused) {
    review::Entry entry = printf_review_entry();
    // The change comes first and the reseal after it. In the other order the digest would be out
    // of date, and the row could be refused for that without reaching its own rule.
    change(entry);
    reseal_review(entry);
    EXPECT_EQ(check(entry), kChanged) << name;
  }
  // The upper limits themselves are allowed: 300 seconds and 1,048,576 bytes pass, while the table
  // above refuses one more of either.
  review::Entry edge = printf_review_entry();
  edge.record.proposal.timeout_seconds = 300;
  edge.record.proposal.output_limit_bytes = 1'048'576;
  reseal_review(edge);
  EXPECT_EQ(check(edge), "ok");
}

TEST(PrintfProfile, RevisionsAndDigests) {
  review::Entry second = printf_review_entry();
  // A previous digest and a first revision exclude each other. Revision 2 without one is refused
  // here, and the table above refuses revision 1 with one.
  second.record.proposal.revision = 2;
  reseal_review(second);
  EXPECT_EQ(check(second, 2), kChanged);  // no previous digest
  // Adding the previous digest changes the record, so it has to be resealed before it is checked
  // again.
  second.record.previous_digest = std::string(64, '5');
  reseal_review(second);
  EXPECT_EQ(check(second, 2), "ok");
  // Revision 129 has its previous digest, a new seal and a matching expected revision, so the
  // number itself is what gets refused.
  review::Entry far = printf_review_entry();
  far.record.proposal.revision = 129;
  far.record.previous_digest = std::string(64, '5');
  reseal_review(far);
  EXPECT_EQ(check(far, 129), kChanged);

  // The expected digest is matched, but it is not the record's own.
  review::Entry stale = printf_review_entry();
  // Left without a reseal on purpose: `entry.digest` still belongs to the record before this
  // change, and `check` passes that same digest as the expected one.
  stale.record.request_digest = std::string(64, '9');
  EXPECT_EQ(check(stale), kChanged);

  review::Entry unwritable = printf_review_entry();
  // This is 2^53, one above 9007199254740991, the largest integer the canonical form can hold. The
  // record cannot be written, so the error is a different one from a broken profile rule.
  unwritable.record.policy.generation = 9007199254740992ull;
  EXPECT_EQ(check(unwritable), "Invalid review.");
}

TEST(PrintfProfile, CurrentTargetAndLimits) {
  const review::Entry entry = printf_review_entry();
  // Built from the entry's own binding, asset and endpoint, so it describes the reviewed target
  // exactly. The test then changes one thing at a time.
  policy::boundary::Target target{kScope,
                                  entry.record.target.binding_id,
                                  entry.record.target.asset_id,
                                  entry.record.target.endpoint,
                                  true,
                                  "internal"};
  // On success the caller gets a profile that joins the reviewed command and limits with the
  // target passed in.
  const Result<ExecutionProfile> profile = check_command_target_and_limits(entry, target);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->argv, entry.record.proposal.argv);
  EXPECT_EQ(profile->timeout_seconds, 30u);
  EXPECT_EQ(profile->target, target);

  // The identifiers still match; a target that is no longer accepted is reported as a mismatch all
  // the same.
  target.accepted = false;
  EXPECT_EQ(message(check_command_target_and_limits(entry, target)), kTargetMismatch);
  target.accepted = true;
  review::Entry long_timeout = entry;
  // 2^32 is 4,294,967,296, one more than 32 bits can hold; cut to 32 bits it would become 0. The
  // check therefore has to see the full 64-bit value.
  long_timeout.record.proposal.timeout_seconds = 1ull << 32;
  long_timeout.record.proposal.output_limit_bytes = 1ull << 32;
  // Both limits are out of range at this point, and the timeout is the one reported, so it is
  // checked first.
  EXPECT_EQ(message(check_command_target_and_limits(long_timeout, target)),
            "Invalid command timeout.");
  // With the timeout valid again, the output limit is reached and reported.
  long_timeout.record.proposal.timeout_seconds = 30;
  EXPECT_EQ(message(check_command_target_and_limits(long_timeout, target)),
            "Invalid command output limit.");
}

TEST(PrintfProfile, GrantAuthority) {
  const review::Entry entry = printf_review_entry();
  // Only the members that carry the reviewed authority are filled in. The rest keep their defaults
  // and the comparison still succeeds, so they take no part in it.
  policy::command::Grant grant;
  grant.session_id = entry.record.proposal.session_id;
  grant.target_binding_id = entry.record.target.binding_id;
  grant.accepted_revision_id = entry.record.target.accepted_revision_id;
  grant.policy_revision_id = entry.record.policy.revision_id;
  grant.policy_digest = entry.record.policy.digest;
  grant.policy_generation = entry.record.policy.generation;
  grant.config_digest = entry.record.proposal.config_digest;
  EXPECT_EQ(message(grant_authority_mismatch_error(entry, grant)), "ok");
  // A single generation of difference is enough for a mismatch, even with the policy revision and
  // digest unchanged.
  grant.policy_generation += 1;
  EXPECT_EQ(message(grant_authority_mismatch_error(entry, grant)), kGrantAuthorityMismatch);
}

}  // namespace printf_profile_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization
