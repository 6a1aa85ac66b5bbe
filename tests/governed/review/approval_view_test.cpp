// The approval view of a runbook step command: the device recounts the
// independent quorum and refuses the whole view at any inconsistency.
#include "src/governed/review/approval_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/record_reader.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace approval_view_test {

using test_support::message;

// Builds an approval view that passes and then bends it, to show that one inconsistency refuses
// the whole view. vote() makes a single vote, entry_of() wraps it with its digest and status,
// view() collects such entries with the totals, and judge() checks the view against the command
// record and the selection. The builders repeat the same ids and digests, so a value changed in
// one of them has to be changed in the others too. A vote is altered before entry_of() wraps it,
// since the digest is taken at that moment.
const std::string kRefresh(terminal_runbook::kRefreshRunbookAuthority);
constexpr std::uint64_t kNow = 1'700'001'000;

Json source() {
  return test_support::runbook_source_json();
}

// The view and each vote must repeat these values: e for the source state, f for the conditions
// and 1 for the command digest.
Json command_record() {
  return {{"tenant_id", "tenant-a"},
          {"workspace_id", "workspace-1"},
          {"request",
           {{"source", source()},
            {"source_state_digest", std::string(64, 'e')},
            {"conditions_digest", std::string(64, 'f')}}},
          {"diagnostic", {{"command_digest", std::string(64, '1')}}}};
}

terminal_runbook::GrantSelection selection() {
  terminal_runbook::GrantSelection value;
  // Read from the same JSON that the view and the votes carry, so the typed source and the written
  // one describe the same step.
  value.source = *records::read_json_value<policy::Source>(source());
  value.proposal_id = "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
  value.review_digest = std::string(64, '2');
  value.authority_digest = std::string(64, '3');
  return value;
}

Json receipt() {
  return {{"evaluator", "cedar-4.12.0"},
          {"schema", "varex-boundary-1"},
          {"application_decision", "Allow"},
          {"code", "allowed"},
          {"input_digest", std::string(64, '4')},
          {"risk", "observational"},
          {"cedar", {{"decision", "Allow"}, {"reasons", {"policy0"}}, {"errors", Json::array()}}},
          {"obligations", Json::array()},
          {"fallback_authorized", false}};
}

// n keeps votes distinct: it goes into the vote id, the request id and the reviewer. Adding 10
// makes the suffix two digits for n from 0 to 89, which completes the 12 digits of the last id
// group; n = 5 gives a suffix of 15. The vote runs from 100 s before kNow to 100 s after it.
Json vote(int n, const char* decision = "approve") {
  const std::string id = std::to_string(n % 10);
  return {{"schema_version", 1},
          {"kind", "terminal_runbook_command_vote"},
          {"tenant_id", "tenant-a"},
          {"workspace_id", "workspace-1"},
          {"source", source()},
          {"source_state_digest", std::string(64, 'e')},
          {"conditions_digest", std::string(64, 'f')},
          {"vote_id", "aaaaaaaa-0000-4000-8000-0000000000" + std::to_string(10 + n)},
          {"request_id", "bbbbbbbb-0000-4000-8000-0000000000" + std::to_string(10 + n)},
          {"proposal_id", "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"},
          {"revision", 1},
          {"review_digest", std::string(64, '2')},
          {"command_digest", std::string(64, '1')},
          {"requester_id", "user-1"},
          {"reviewer_id", "reviewer-" + std::to_string(n)},
          {"delegation_id", nullptr},
          {"decision", decision},
          {"authority_digest", std::string(64, '3')},
          {"rules_digest", std::string(64, '5')},
          {"registry_digest", std::string(64, '6')},
          {"requester_epoch", 1},
          {"reviewer_epoch", 2},
          {"device_epoch", 3},
          {"policy_receipt", receipt()},
          {"voted_at", kNow - 100},
          {"expires_at", kNow + 100}};
}

Json entry_of(const Json& vote_value, const char* status = "current") {
  return {{"vote", vote_value},
          {"digest", *terminal_runbook::canonical_sha256_128k(vote_value)},
          {"status", status},
          {"can_revoke", false}};
}

// The totals are written as the caller gives them and the status is "quorum_met" in any case, so a
// caller can describe a view whose numbers do not hold.
Json view(int votes = 2, int required = 2) {
  Json list = Json::array();
  for (int i = 0; i < votes; ++i) list.push_back(entry_of(vote(i)));
  return {{"schema_version", 1},
          {"kind", "terminal_runbook_command_approval_view"},
          {"tenant_id", "tenant-a"},
          {"workspace_id", "workspace-1"},
          {"source", source()},
          {"source_state_digest", std::string(64, 'e')},
          {"conditions_digest", std::string(64, 'f')},
          {"actor_id", "user-1"},
          {"proposal_id", "0b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"},
          {"revision", 1},
          {"review_digest", std::string(64, '2')},
          {"command_status", "prepared"},
          {"authority_digest", std::string(64, '3')},
          {"status", "quorum_met"},
          {"required_approvers", required},
          {"current_approvals", votes},
          {"votes", list},
          {"can_vote", false},
          {"policy_receipt", receipt()},
          {"authority_expires_at", kNow + 60},
          {"rules_digest", std::string(64, '5')},
          {"registry_digest", std::string(64, '6')},
          {"grant_available", false},
          {"dispatch_authorized", false}};
}

std::string judge(const Json& value, std::uint64_t now = kNow) {
  return message(runbook_approval_view(value, command_record(), selection(), "user-1", now));
}

TEST(RunbookApproval, QuorumOfCurrentApprovalsPasses) {
  EXPECT_EQ(judge(view()), "ok");
  // 64 votes with 16 required are still accepted. One more vote is refused, as is a requirement of
  // 17 in the table below.
  EXPECT_EQ(judge(view(64, 16)), "ok");
  EXPECT_EQ(judge(view(65, 16)), kRefresh);
}

TEST(RunbookApproval, ViewRulesTable) {
  // A complete view has 24 members, hence the cases with 23 and 25. The 1.0 cases equal 1 as
  // numbers but are stored as floating point, and the check wants an integer.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"23 members", [](Json& v) { v.erase("can_vote"); }},
      {"25 members", [](Json& v) { v["extra"] = 1; }},
      {"undeclared name",
       [](Json& v) {
         // One name is exchanged for another, so the count stays at 24 and only a comparison of
         // the names can notice it.
         v.erase("can_vote");
         v["can_vote_now"] = false;
       }},
      {"schema 1.0", [](Json& v) { v["schema_version"] = 1.0; }},
      {"revision 1.0", [](Json& v) { v["revision"] = 1.0; }},
      {"required 17", [](Json& v) { v["required_approvers"] = 17; }},
      {"required 0", [](Json& v) { v["required_approvers"] = 0; }},
      {"no votes",
       [](Json& v) {
         // The count is set to match the empty list, so that the missing quorum is refused and not
         // a miscount.
         v["votes"] = Json::array();
         v["current_approvals"] = 0;
       }},
      {"can vote", [](Json& v) { v["can_vote"] = true; }},
      {"grant available", [](Json& v) { v["grant_available"] = true; }},
      {"dispatch authorized", [](Json& v) { v["dispatch_authorized"] = true; }},
      {"other source", [](Json& v) { v["source"]["step_id"] = "step-2"; }},
      {"approvals miscounted", [](Json& v) { v["current_approvals"] = 1; }},
      {"upper-case vote digest",
       [](Json& v) {
         // Same hex value, other text: digests have to be in lower case.
         std::string d = v["votes"][0]["digest"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v["votes"][0]["digest"] = d;
       }},
      {"17 obligations",
       [](Json& v) {
         // Only the view's own receipt changes. The votes keep theirs, so their digests remain
         // right and cannot be the cause of the refusal.
         v["policy_receipt"]["obligations"] = Json(std::vector<std::string>(17, "o"));
       }},
      {"129 reasons",
       [](Json& v) {
         v["policy_receipt"]["cedar"]["reasons"] = Json(std::vector<std::string>(129, "r"));
       }},
      {"a cedar error", [](Json& v) { v["policy_receipt"]["cedar"]["errors"] = {"e"}; }},
      {"fallback", [](Json& v) { v["policy_receipt"]["fallback_authorized"] = true; }},
      {"other evaluator", [](Json& v) { v["policy_receipt"]["evaluator"] = "cedar-4.11.0"; }},
      {"receipt member undeclared", [](Json& v) { v["policy_receipt"]["note"] = "x"; }},
  };
  for (const auto& [name, change] : refused) {
    Json value = view();
    change(value);
    EXPECT_EQ(judge(value), kRefresh) << name;
  }
  // The votes run until kNow + 100, so at kNow + 60 they are all still valid. An authority expiry
  // equal to now already counts as expired.
  EXPECT_EQ(judge(view(), kNow + 60), kRefresh);  // authority expired at now
}

// Adds a second entry to a view with one current approval and leaves current_approvals at 1. That
// is right for a vote that does not count; a test that adds a counting vote has to set the total
// to 2 itself.
Json with_vote(const Json& vote_value, const char* status, int required = 1) {
  Json value = view(1, required);
  value["votes"].push_back(entry_of(vote_value, status));
  return value;
}

TEST(RunbookApproval, VoteRulesTable) {
  Json at_now = vote(5);
  at_now["voted_at"] = kNow;
  EXPECT_EQ(judge([&] {
              Json v = with_vote(at_now, "current");
              v["current_approvals"] = 2;
              return v;
            }()),
            "ok");
  Json expiring = vote(5);
  expiring["expires_at"] = kNow;
  expiring["voted_at"] = kNow - 10;
  EXPECT_EQ(judge(with_vote(expiring, "current")), kRefresh);

  // A lifetime of exactly 300 s, from kNow - 200 to kNow + 100, is the longest accepted here.
  Json span_300 = vote(5);
  span_300["voted_at"] = kNow - 200;
  span_300["expires_at"] = kNow + 100;
  Json accepted = with_vote(span_300, "current");
  accepted["current_approvals"] = 2;
  EXPECT_EQ(judge(accepted), "ok");
  // The votes are marked revoked, so the total of 1 stays right and the lifetime is what gets
  // refused. The limits thus hold for votes that do not count as well.
  for (const std::uint64_t span : {301ull, 0ull}) {
    Json long_vote = vote(5);
    long_vote["voted_at"] = kNow - 10;
    long_vote["expires_at"] = kNow - 10 + span;
    EXPECT_EQ(judge(with_vote(long_vote, "revoked")), kRefresh) << span;
  }

  // An expired vote may stay in the list as history: its lifetime of 100 s is in order, and the
  // remaining approval meets the requirement of 1.
  Json past = vote(5);
  past["voted_at"] = kNow - 1000;
  past["expires_at"] = kNow - 900;
  EXPECT_EQ(judge(with_vote(past, "expired")), "ok");
  EXPECT_EQ(judge(with_vote(vote(5, "reject"), "revoked")), "ok");
  // The same rejection passes once revoked, but while it stands it refuses the view, even though
  // the single required approval is there.
  EXPECT_EQ(judge(with_vote(vote(5, "reject"), "current")), kRefresh);

  // Reviewers and request ids must be unique across the whole list, and nobody may review their
  // own request. Revoked entries are used to show that these rules do not depend on whether a vote
  // counts.
  Json same_reviewer = vote(5);
  same_reviewer["reviewer_id"] = "reviewer-0";
  EXPECT_EQ(judge(with_vote(same_reviewer, "revoked")), kRefresh);
  Json actor = vote(5);
  actor["reviewer_id"] = "user-1";
  EXPECT_EQ(judge(with_vote(actor, "revoked")), kRefresh);
  Json same_request = vote(5);
  same_request["request_id"] = vote(0)["request_id"];
  EXPECT_EQ(judge(with_vote(same_request, "revoked")), kRefresh);

  // Two required, three counted: the count must be reported as three.
  Json three = view(3, 2);
  EXPECT_EQ(judge(three), "ok");
  three["current_approvals"] = 2;
  EXPECT_EQ(judge(three), kRefresh);
}

TEST(RunbookApproval, UnwritableVoteReportsTheCanonicalWriter) {
  Json value = view();
  Json big = vote(0);
  // 100 reasons of 1400 characters make at least 140,000 bytes, more than the 131,072 that the
  // canonical writer allows. The entry still has the digest of the small vote, but the vote cannot
  // be written for comparison, so the writer's sentence comes back instead of kRefresh.
  big["policy_receipt"]["cedar"]["reasons"] =
      Json(std::vector<std::string>(100, std::string(1400, 'r')));
  value["votes"][0]["vote"] = big;
  EXPECT_EQ(judge(value), "Canonical value exceeds limit.");
}

}  // namespace approval_view_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization
