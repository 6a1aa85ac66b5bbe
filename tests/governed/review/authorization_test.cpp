// The authorization of a reviewed runbook step command: a command entry
// whose stored request this device signed, whose review record belongs to
// it, whose request rebuilds from the current documents, whose command
// keeps the printf-literal profile and whose approval quorum holds yields
// the grant request with its held-back terms; each member the hosted API
// could change is refused with the refresh sentence.
#include "src/governed/review/authorization.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/step_request.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"
#include "src/review/records.h"
#include "src/terminal_identity/device_key.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/support/printf_review.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_authorization {
namespace {
namespace authorization_test {

using terminal_runbook::canonical_sha256_128k;
using test_support::kStepObservedAt;
using test_support::message;

// Runs authorize_runbook_command on a complete and consistent set of documents, then on sets with
// something changed. Authorization builds the set in layers: the signed request, the review and
// record made from it, and on top the entry, the selection and the approval view. Upper layers
// carry digests of lower ones, so a test that changes a layer calls seal_request() or
// seal_record() to renew what lies above it. Without that, a stale digest would be refused before
// the rule under test is reached. outcome() reduces the answer to "ok" or the refusal sentence.
const std::string kRefresh(terminal_runbook::kRefreshRunbookAuthority);
// The request was signed 10 s after the conditions were observed; the
// authorization runs 50 s later.
constexpr std::uint64_t kSignedAt = kStepObservedAt + 10;
constexpr std::uint64_t kNow = kStepObservedAt + 60;
const std::string kGrantRequestId = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kAuthority(64, '3');

// The seed is 32 consecutive byte values, so the key is the same in every run. 0x20 covers 0x20 to
// 0x3f and 0x60 covers 0x60 to 0x7f, which gives two unrelated keys.
terminal_identity::DeviceKey key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return *terminal_identity::DeviceKey::from_seed(seed);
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

// Every document of one authorization, owned, and sealed again after a
// case changed one of them, so the change reaches the rule it aims at.
struct Authorization {
  // The initialisers run in declaration order and several read earlier members: key_text needs
  // key, source and snapshot need revision, and preparation needs revision, source and snapshot.
  // Moving one above what it reads would use a member that is not built yet.
  policy::Scope scope = test_support::kRunbookScope;
  std::string actor = test_support::kRunbookActor;
  std::string device_id = test_support::kStepDevice;
  terminal_identity::DeviceKey key = key_from(0x20);
  std::string key_text = key.public_key_text();
  Json revision = test_support::step_revision();
  Json source = test_support::step_source(revision);
  Json snapshot = test_support::step_conditions_snapshot(revision);
  Json conditions = test_support::conditions_response(snapshot);
  Json preparation = test_support::step_preparation(
      revision, source, test_support::procedure_conditions_digest(revision, snapshot, "step-1"));
  Json target = test_support::step_session_target();
  Json policies = test_support::step_policies();
  std::string executable_digest{test_support::kPrintfExecutableDigest};
  // The issue time, and also the base of the vote times. Changing it after construction moves the
  // issue time alone; the times in approvals follow only when the view is built again.
  std::uint64_t now = kNow;

  Json request;            // Q, as built and signed
  review::Entry reviewed;  // D, the service's review record
  Json record;             // R, the runbook command review
  Json entry;              // the command entry
  Json approvals;          // the approval view
  terminal_runbook::GrantSelection selection;
  // Read by approval_view(), so a new value takes effect when that is called again.
  int votes = 2;

  Authorization() {
    terminal_runbook::Selection step = test_support::step_selection(source);
    // Built with kSignedAt, not with now: signing and authorization are separate moments, and the
    // check compares them.
    request =
        *terminal_runbook::build_runbook_step_request({.scope = scope,
                                                       .actor_id = actor,
                                                       .device_id = device_id,
                                                       .session_id = test_support::kStepSession,
                                                       .selection = step,
                                                       .revision_entry = revision,
                                                       .preparation = preparation,
                                                       .conditions = conditions,
                                                       .session_target = target,
                                                       .policies = policies,
                                                       .executable_digest = executable_digest,
                                                       .now = kSignedAt,
                                                       .dependency_review = nullptr,
                                                       .random = system_random()});
    reviewed = test_support::printf_review_entry();
    // The stock review describes a target of its own. These assignments tie it to the binding and
    // accepted revision of the step, which the grant request has to name in the end.
    reviewed.record.target.binding_id = test_support::kStepBinding;
    reviewed.record.target.accepted_revision_id = test_support::kStepAcceptedRevision;
    reviewed.record.proposal.target_revision_id = test_support::kStepBinding;
    // Read back from the built request instead of being set by hand, since the review has to name
    // the id that the request carries.
    reviewed.record.request_id = request["diagnostic"]["request_id"].get<std::string>();
    seal_request();
  }

  // Q changed: its review record's digest, then R.
  void seal_request() {
    // The digest goes in before the review is resealed, and the resealed review is copied into
    // record after that. Any other order would leave record with an outdated review.
    reviewed.record.request_digest = *canonical_sha256_128k(request);
    test_support::reseal_review(reviewed);
    // record is written anew and holds copies. Direct edits of record are lost here, and a later
    // change of request or reviewed reaches it only through another call. The signature is made by
    // key, while the key text and its digest come from key_text, so the two members have to be
    // kept in step.
    record = {
        {"schema_version", 1},
        {"kind", "terminal_runbook_command_review"},
        {"tenant_id", scope.tenant_id},
        {"workspace_id", scope.workspace_id},
        {"request", request},
        {"requester_id", actor},
        {"device_public_key", key_text},
        {"signature", *key.sign_text(*terminal_runbook::runbook_command_request_record(request))},
        {"device_public_key_digest", crypto::sha256_hex(key_text)},
        {"source_command_json", preparation["source_command_json"]},
        {"source_ids", preparation["source_ids"]},
        {"diagnostic", records::write_json(reviewed.record)}};
    seal_record();
  }
  // R changed: the entry, the selection and the approval view.
  void seal_record() {
    // The entry comes first because both the selection and the approval view take their review
    // digest from it.
    entry = {{"record", record},
             {"digest", *canonical_sha256_128k(record)},
             {"status", "prepared"},
             {"approval_available", false},
             {"dispatch_authorized", false}};
    selection = {*records::read_json_value<policy::Source>(source), test_support::kStepProposal,
                 entry["digest"].get<std::string>(), kAuthority};
    approvals = approval_view();
  }

  // Takes its digests from request, record and entry, so these must be up to date before a vote is
  // cast. The vote is 30 s old and lives for 130 s in all.
  Json vote(int n) const {
    return {{"schema_version", 1},
            {"kind", "terminal_runbook_command_vote"},
            {"tenant_id", scope.tenant_id},
            {"workspace_id", scope.workspace_id},
            {"source", request["source"]},
            {"source_state_digest", request["source_state_digest"]},
            {"conditions_digest", request["conditions_digest"]},
            {"vote_id", "aaaaaaaa-0000-4000-8000-0000000000" + std::to_string(10 + n)},
            {"request_id", "bbbbbbbb-0000-4000-8000-0000000000" + std::to_string(10 + n)},
            {"proposal_id", test_support::kStepProposal},
            {"revision", 1},
            {"review_digest", entry["digest"]},
            {"command_digest", record["diagnostic"]["command_digest"]},
            {"requester_id", actor},
            {"reviewer_id", "reviewer-" + std::to_string(n)},
            {"delegation_id", nullptr},
            {"decision", "approve"},
            {"authority_digest", kAuthority},
            {"rules_digest", std::string(64, '5')},
            {"registry_digest", std::string(64, '6')},
            {"requester_epoch", 1},
            {"reviewer_epoch", 2},
            {"device_epoch", 3},
            {"policy_receipt", receipt()},
            {"voted_at", now - 30},
            {"expires_at", now + 100}};
  }
  // Returns a new view and stores nothing; the caller assigns it to approvals. Each vote is
  // finished before its digest is taken. The authority ends 60 s after now, earlier than the
  // votes, which end after 100 s.
  Json approval_view() const {
    Json list = Json::array();
    for (int i = 0; i < votes; ++i) {
      const Json cast = vote(i);
      list.push_back({{"vote", cast},
                      {"digest", *canonical_sha256_128k(cast)},
                      {"status", "current"},
                      {"can_revoke", false}});
    }
    return {{"schema_version", 1},
            {"kind", "terminal_runbook_command_approval_view"},
            {"tenant_id", scope.tenant_id},
            {"workspace_id", scope.workspace_id},
            {"source", request["source"]},
            {"source_state_digest", request["source_state_digest"]},
            {"conditions_digest", request["conditions_digest"]},
            {"actor_id", actor},
            {"proposal_id", test_support::kStepProposal},
            {"revision", 1},
            {"review_digest", entry["digest"]},
            {"command_status", "prepared"},
            {"authority_digest", kAuthority},
            {"status", "quorum_met"},
            {"required_approvers", 2},
            {"current_approvals", votes},
            {"votes", list},
            {"can_vote", false},
            {"policy_receipt", receipt()},
            {"authority_expires_at", now + 60},
            {"rules_digest", std::string(64, '5')},
            {"registry_digest", std::string(64, '6')},
            {"grant_available", false},
            {"dispatch_authorized", false}};
  }

  // Passes the documents exactly as they stand and renews nothing, which lets a test present a
  // stale or contradictory set. The source member is not passed by itself; it arrives through the
  // selection and inside the documents.
  Result<terminal_runbook::GrantRequest> authorize() const {
    return authorize_runbook_command({.scope = scope,
                                      .requester_id = actor,
                                      .device_id = device_id,
                                      .selection = selection,
                                      .entry = entry,
                                      .device_public_key = key_text,
                                      .revision_entry = revision,
                                      .preparation = preparation,
                                      .conditions = conditions,
                                      .session_target = target,
                                      .policies = policies,
                                      .approval_view = approvals,
                                      .executable_digest = executable_digest,
                                      .request_id = kGrantRequestId,
                                      .issued_at = now});
  }
  std::string outcome() const { return message(authorize()); }
};

TEST(RunbookAuthorization, TheReviewedCommandYieldsItsGrantRequest) {
  const Authorization a;
  auto granted = a.authorize();
  ASSERT_TRUE(granted) << message(granted);
  const terminal_runbook::GrantRequest& g = *granted;
  // The whole written request is compared, so a held-back term such as the session id or the
  // approvals would fail here if it were written out.
  EXPECT_EQ(terminal_runbook::write_grant_request(g),
            Json({{"schema_version", 1},
                  {"kind", "terminal_runbook_grant_request"},
                  {"tenant_id", "tenant-a"},
                  {"workspace_id", "workspace-1"},
                  {"request_id", kGrantRequestId},
                  {"device_id", test_support::kStepDevice},
                  {"issued_at", kNow},
                  {"proposal_id", test_support::kStepProposal},
                  {"review_digest", a.entry["digest"]},
                  {"authority_digest", kAuthority},
                  {"source", a.source},
                  {"source_state_digest", a.request["source_state_digest"]},
                  {"conditions_digest", a.request["conditions_digest"]}}));
  // The held-back terms come from the review record, the session target
  // and the approval view.
  EXPECT_EQ(g.requester_id, "user-1");
  EXPECT_EQ(g.session_id, test_support::kStepSession);
  EXPECT_EQ(g.command_digest, a.reviewed.record.command_digest);
  EXPECT_EQ(g.target_binding_id, test_support::kStepBinding);
  EXPECT_EQ(g.accepted_revision_id, test_support::kStepAcceptedRevision);
  EXPECT_EQ(g.target_generation, 1u);
  EXPECT_EQ(g.policy_revision_id, test_support::kStepPolicyRevision);
  EXPECT_EQ(g.policy_generation, 3u);
  EXPECT_EQ(g.config_digest, crypto::sha256_hex(""));
  EXPECT_EQ(g.rules_digest, std::string(64, '5'));
  EXPECT_EQ(g.registry_digest, std::string(64, '6'));
  EXPECT_EQ(g.required_approvers, 2u);
  ASSERT_EQ(g.approvals.size(), 2u);
  // The view's order is kept: the second approval is the vote with n = 1, whose id ends in 10 + 1
  // = 11.
  EXPECT_EQ(g.approvals[1].vote_id, "aaaaaaaa-0000-4000-8000-000000000011");
  EXPECT_EQ(g.execution.argv, (std::vector<std::string>{"%s", "VAREX_REVIEW_OK"}));
}

TEST(RunbookAuthorization, EntryAndRecordRulesTable) {
  // Changes of the entry or the session target are made directly. Changes of record are followed
  // by seal_record() and changes of the review by seal_request(), so that the digests above agree
  // again and the rule named by the case is the one that refuses.
  const std::vector<std::pair<const char*, std::function<void(Authorization&)>>> refused = {
      {"entry proposed", [](Authorization& a) { a.entry["status"] = "proposed"; }},
      {"approval available", [](Authorization& a) { a.entry["approval_available"] = true; }},
      {"dispatch authorized", [](Authorization& a) { a.entry["dispatch_authorized"] = true; }},
      {"sixth entry member", [](Authorization& a) { a.entry["note"] = nullptr; }},
      {"thirteenth record member",
       [](Authorization& a) {
         a.record["note"] = nullptr;
         a.seal_record();
       }},
      {"schema 1.0",
       [](Authorization& a) {
         a.record["schema_version"] = 1.0;
         a.seal_record();
       }},
      {"digest is the selection's but not the record's",
       [](Authorization& a) {
         // Entry and selection agree with each other here, so comparing those two is not enough:
         // the digest has to be computed from the record.
         a.entry["digest"] = std::string(64, 'f');
         a.selection.review_digest = std::string(64, 'f');
       }},
      {"another requester",
       [](Authorization& a) {
         a.record["requester_id"] = "user-2";
         a.seal_record();
       }},
      {"key digest over the raw key bytes",
       [](Authorization& a) {
         // The expected digest is taken over the key's text form, as seal_request() does, and not
         // over its raw bytes.
         const auto& raw = a.key.public_key();
         a.record["device_public_key_digest"] = crypto::sha256_hex(
             std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
         a.seal_record();
       }},
      {"signature without its tag",
       [](Authorization& a) {
         // The key is the right one but the signed bytes are not: this signs the canonical request
         // alone, whereas seal_request() signs what runbook_command_request_record makes of it.
         a.record["signature"] =
             *a.key.sign_text(*terminal_identity::canonical_json_bounded(a.request, 65'536));
         a.seal_record();
       }},
      {"a review of an earlier revision",
       [](Authorization& a) {
         // The review is sealed correctly and matches the request, yet naming a previous digest is
         // enough to refuse it.
         a.reviewed.record.previous_digest = std::string(64, '9');
         a.seal_request();
       }},
      {"review of another request",
       [](Authorization& a) {
         // The request digest still matches; only the id differs from the one in the request's
         // diagnostic part.
         a.reviewed.record.request_id = "ae7c9a1d-2b3e-4f5a-8b6c-7d8e9f0a1b2c";
         a.seal_request();
       }},
      {"proposal created after the issue",
       [](Authorization& a) {
         // One second past the issue time. A proposal created exactly at kNow is accepted in a
         // test further down.
         a.reviewed.record.proposal.created_at = kNow + 1;
         a.seal_request();
       }},
      {"another source command text",
       [](Authorization& a) {
         // Valid JSON, but not the text that the preparation holds.
         a.record["source_command_json"] = "{}";
         a.seal_record();
       }},
      {"session generation 0", [](Authorization& a) { a.target["binding"]["generation"] = 0; }},
  };
  for (const auto& [name, change] : refused) {
    // Each case starts from a new set, so one change cannot influence the next.
    Authorization a;
    change(a);
    EXPECT_EQ(a.outcome(), kRefresh) << name;
  }
}

TEST(RunbookAuthorization, OnlyThisDevicesCanonicalKeyAndSignaturePass) {
  // Another device's key and signature, valid for that key.
  Authorization other;
  other.key = key_from(0x60);
  other.seal_request();
  other.key_text = key_from(0x20).public_key_text();
  EXPECT_EQ(other.outcome(), kRefresh);
  // The same key text padded, and a signature whose spare bits are set.
  Authorization padded;
  padded.key_text += "=";
  EXPECT_EQ(padded.outcome(), kRefresh);
  Authorization spare;
  std::string signature = spare.record["signature"];
  signature.back() = signature.back() == 'A' ? 'B' : 'A';  // the last character's spare bits
  spare.record["signature"] = signature;
  // Only seal_record() fits here: seal_request() would sign again and replace the altered
  // signature.
  spare.seal_record();
  EXPECT_EQ(spare.outcome(), kRefresh);
}

TEST(RunbookAuthorization, TheRequestWasSignedWithin120SecondsOfItsConditions) {
  const auto signed_after = [](std::int64_t seconds) {
    Authorization a;
    // Moves the observation and leaves the signing time alone. 120 puts it at kSignedAt - 120, the
    // earliest accepted; -1 puts it one second after the signing, which is refused. The arithmetic
    // is signed so that a negative argument adds.
    a.request["conditions_observed_at"] =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(kSignedAt) - seconds);
    a.seal_request();
    return a.outcome();
  };
  EXPECT_EQ(signed_after(120), "ok");
  EXPECT_EQ(signed_after(121), kRefresh);
  EXPECT_EQ(signed_after(-1), kRefresh);

  // Signed or proposed exactly at the issue time passes, a second later not.
  Authorization at_issue;
  at_issue.reviewed.record.proposal.created_at = kNow;
  at_issue.seal_request();
  EXPECT_EQ(at_issue.outcome(), "ok");
  Authorization later;
  // The issue would precede the signature by one second.
  later.now = kSignedAt - 1;
  EXPECT_EQ(later.outcome(), kRefresh);
  Authorization unsafe;
  // The bound itself is already outside the range; kMaxSafeInteger is the last value that the
  // integer check accepts.
  unsafe.now = terminal_runbook::kSafeIntegerBound;
  EXPECT_EQ(unsafe.outcome(), kRefresh);
}

TEST(RunbookAuthorization, TheRequestMustRebuildFromTheCurrentDocuments) {
  // Member order is free: the same request written in reverse order passes.
  Authorization reordered;
  Json reversed = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [name, value] : reordered.request.items()) members.emplace_back(name, value);
  // Inserts the members from last to first. Only the top level is reversed, nested objects keep
  // their order. The digests and the signature are taken over canonical bytes, so the new order
  // must make no difference.
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  reordered.request = reversed;
  reordered.seal_request();
  EXPECT_EQ(reordered.outcome(), "ok");

  // A signed request of other conditions or of another policy generation is
  // refused although its signature and review match it.
  Authorization conditions;
  // After sealing, the review, the votes and the view all carry the false digest too, so they
  // agree among themselves. Only a comparison with the current conditions can tell that it is
  // wrong.
  conditions.request["conditions_digest"] = std::string(64, '0');
  conditions.seal_request();
  EXPECT_EQ(conditions.outcome(), kRefresh);
  Authorization generation;
  // The current policies give generation 3, as the accepted grant request above shows.
  generation.request["diagnostic"]["policy_generation"] = 4;
  generation.seal_request();
  EXPECT_EQ(generation.outcome(), kRefresh);
}

TEST(RunbookAuthorization, ApprovalViewAndEntrySize) {
  Authorization many;
  // 65 is one vote more than a view may hold. The entry is untouched, so rebuilding the view is
  // sufficient.
  many.votes = 65;
  many.approvals = many.approval_view();
  EXPECT_EQ(many.outcome(), kRefresh);
  Authorization none;
  none.approvals["required_approvers"] = 0;
  EXPECT_EQ(none.outcome(), kRefresh);
  // Past 131,072 bytes the size is the refusal, before any member.
  Authorization large;
  // An additional member alone is answered with kRefresh, as the table above shows. The different
  // sentence here proves that the size is measured before the members are looked at.
  large.entry["padding"] = std::string(131'072, 'x');
  EXPECT_EQ(large.outcome(), "Canonical value exceeds limit.");
}

TEST(RunbookAuthorization, ArgumentsFirst) {
  Authorization device;
  // Valid hex digits, but ids have to be in lower case. The documents stay sealed for the old
  // device, as they do for the old actor and scope in the cases below.
  device.device_id = "2D9A1E3C-4F5B-4C7D-8E8F-9A0B1C2D3E4F";
  EXPECT_EQ(device.outcome(), kRefresh);
  Authorization actor;
  actor.actor = "user 1";
  EXPECT_EQ(actor.outcome(), kRefresh);
  Authorization scope;
  // An invalid scope has a sentence of its own, unlike a bad device or actor.
  scope.scope.workspace_id = "";
  EXPECT_EQ(scope.outcome(), "Invalid terminal scope.");
}

TEST(RunbookAuthorization, ExactKeysIsTheExactMemberTest) {
  EXPECT_EQ(message(require_exact_keys(Json({{"a", 1}, {"b", 2}}), {"a", "b"})), "ok");
  EXPECT_EQ(message(require_exact_keys(Json({{"a", 1}}), {"a", "b"})), kRefresh);
  // The number of members is right and one name is not, so counting would miss it.
  EXPECT_EQ(message(require_exact_keys(Json({{"a", 1}, {"c", 2}}), {"a", "b"})), kRefresh);
  // No name is missing from an empty array, but it is refused for not being an object.
  EXPECT_EQ(message(require_exact_keys(Json::array(), {})), kRefresh);
  // Zero is refused here because a positive value is required. The next lines show the upper edge,
  // where kMaxSafeInteger passes and the bound does not, and that 1.0 does not pass as an integer.
  EXPECT_EQ(message(require_positive_safe_integer(Json(0))), kRefresh);
  EXPECT_EQ(message(require_positive_safe_integer(Json(terminal_runbook::kMaxSafeInteger))), "ok");
  EXPECT_EQ(message(require_safe_integer(Json(terminal_runbook::kSafeIntegerBound))), kRefresh);
  EXPECT_EQ(message(require_safe_integer(Json(1.0))), kRefresh);
  // Only a text of 64 characters qualifies: 63 are too few, and a number is not text at all.
  EXPECT_FALSE(is_digest_text_result(runbook_entry_refresh_error(Json(std::string(63, 'a')))));
  EXPECT_TRUE(is_digest_text_result(runbook_entry_refresh_error(Json(std::string(64, 'a')))));
  EXPECT_FALSE(is_digest_text_result(runbook_entry_refresh_error(Json(1))));
}

}  // namespace authorization_test
}  // namespace
}  // namespace tessaline::terminal_runbook_authorization
