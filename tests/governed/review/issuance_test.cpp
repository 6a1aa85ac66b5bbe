// The issuance review of an earlier step's command and the consistency of
// the grant it ran under, over a command review that a real device key
// signed: every refusal is the conditions sentence unless a check it calls
// speaks for itself.
#include "src/governed/review/issuance.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/record_reader.h"
#include "src/terminal_identity/device_key.h"
#include "tests/governed/review/command_review_fixture.h"
#include "tests/support/printf_review.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_source.h"

namespace tessaline::terminal_runbook_dependencies {
namespace {
namespace issuance_test {

using test_support::message;

// Held as a std::string because it is compared with the text from message() and shares a
// conditional expression with "ok" in the endpoint table.
const std::string kRefusal(terminal_runbook::kRunbookSourceRefusal);
using fixture::command_review;
using fixture::device_key;
using fixture::digest;
using fixture::kObservedAt;
using fixture::kScope;
using fixture::reseal;
using fixture::step_context;
using fixture::step_source;

// Fixes the scope, user, step source and step context, so a case varies just the command and the
// observation time. A passing review reads "ok" and a refused one reads as its sentence. A case
// that changes the step source has to call the reviewed function itself.
std::string review(const Json& command, std::uint64_t observed_at = kObservedAt) {
  return message(review_runbook_command_issuance(command, kScope, "user-1", step_source(),
                                                 step_context(), observed_at));
}

TEST(RunbookIssuance, SignedCommandReviewYieldsTheDeviceKey) {
  const Json command = command_review();
  // The result is a string_view, so the command stays in a named local until the comparison is
  // done; a view into a temporary command would dangle.
  const Result<std::string_view> key = review_runbook_command_issuance(
      command, kScope, "user-1", step_source(), step_context(), kObservedAt);
  ASSERT_TRUE(key) << key.error().message;
  // The key comes back as text, in the spelling the device key itself gives, and not as decoded
  // bytes.
  EXPECT_EQ(*key, device_key(7).public_key_text());
}

TEST(RunbookIssuance, ReviewStateTable) {
  for (const char* status : {"prepared", "unavailable_authority", "stale_source"}) {
    Json command = command_review();
    // The status sits beside the record and the digest covers the record, so this change needs no
    // reseal. A command whose source has gone stale since it was issued still passes this review.
    command["status"] = status;
    EXPECT_EQ(review(command), "ok") << status;
  }
  // These changes are legal JSON that breaks one rule at a time. Status is compared with its case,
  // the two authorization flags must stay false, and the record takes exactly twelve members, so
  // an extra one is refused even when nothing else is wrong.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"status in other case", [](Json& c) { c["status"] = "Prepared"; }},
      {"approval available", [](Json& c) { c["approval_available"] = true; }},
      {"dispatch authorized", [](Json& c) { c["dispatch_authorized"] = true; }},
      {"another requester", [](Json& c) { c["record"]["requester_id"] = "user-2"; }},
      {"a thirteenth record member", [](Json& c) { c["record"]["extra"] = 1; }},
      {"selection revision 2",
       [](Json& c) { c["record"]["request"]["diagnostic"]["selection"]["revision"] = 2; }},
      {"timeout 31",
       [](Json& c) { c["record"]["request"]["diagnostic"]["selection"]["timeout_seconds"] = 31; }},
      {"other source ids", [](Json& c) { c["record"]["source_ids"] = {"src-2"}; }},
  };
  for (const auto& [name, change] : refused) {
    Json command = command_review();
    change(command);
    // Resealing makes the digest and signature fit the changed record again. Without it a case
    // would be refused for its broken seal and would prove nothing about the rule it names.
    reseal(command);
    EXPECT_EQ(review(command), kRefusal) << name;
  }
}

TEST(RunbookIssuance, Times) {
  const auto with_times = [](std::uint64_t conditions_at, std::uint64_t issued_at) {
    Json command = command_review();
    command["record"]["request"]["conditions_observed_at"] = conditions_at;
    command["record"]["request"]["diagnostic"]["issued_at"] = issued_at;
    // Both times lie inside the signed request, so the command must be sealed again after they are
    // set; otherwise the accepted case below would fail too.
    reseal(command);
    return command;
  };
  EXPECT_EQ(review(with_times(1'700'000'180, 1'700'000'300)), "ok");  // 120 s apart
  // One second earlier makes the conditions 121 s old at issue, which is past the limit; 120 s is
  // the last age that passes.
  EXPECT_EQ(review(with_times(1'700'000'179, 1'700'000'300)), kRefusal);
  // The conditions and the issue share one time, so their distance cannot be the cause. The review
  // observes at 299, one second before the issue at 300, and a command from the future is refused.
  EXPECT_EQ(review(with_times(1'700'000'300, 1'700'000'300), 1'700'000'299), kRefusal);
}

TEST(RunbookIssuance, DeviceKeyAndSignature) {
  Json padded = command_review();
  // The padded text still spells the same 32 bytes. Its digest and the record digest are
  // recomputed by hand, leaving the spelling of the key as the thing to refuse. The signature is
  // left as it was.
  padded["record"]["device_public_key"] =
      padded["record"]["device_public_key"].get<std::string>() + "=";
  padded["record"]["device_public_key_digest"] =
      crypto::sha256_hex(padded["record"]["device_public_key"].get<std::string>());
  padded["digest"] = digest(padded["record"]);
  EXPECT_EQ(review(padded), kRefusal);

  Json standard = command_review();
  const std::string key_text = standard["record"]["device_public_key"];
  std::string standard_text = key_text;
  // Translates the URL-safe alphabet to the standard one: '-' becomes '+' and '_' becomes '/'. The
  // other characters are the same in both.
  for (char& c : standard_text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // A key text with neither '-' nor '_' is spelled alike in both alphabets. The case would then be
  // the unchanged, valid command, so it is skipped.
  if (standard_text != key_text) {
    standard["record"]["device_public_key"] = standard_text;
    standard["record"]["device_public_key_digest"] = crypto::sha256_hex(standard_text);
    standard["digest"] = digest(standard["record"]);
    EXPECT_EQ(review(standard), kRefusal);
  }

  Json bytes_digest = command_review();
  const terminal_identity::DeviceKey key = device_key(7);
  // Hashes the raw key bytes where the record expects the hash of the key's text. The cast is
  // needed because sha256_hex is given characters, and the named key keeps the bytes alive during
  // the call.
  bytes_digest["record"]["device_public_key_digest"] = crypto::sha256_hex(std::string_view(
      reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size()));
  bytes_digest["digest"] = digest(bytes_digest["record"]);
  EXPECT_EQ(review(bytes_digest), kRefusal);

  // Signed by another key than the one named.
  Json other = command_review();
  // Rebuilds the text that the device signs from the request, so that the second key signs exactly
  // the right content and the signature is well formed in itself.
  const Result<std::string> text =
      terminal_runbook::runbook_command_request_record(other["record"]["request"]);
  other["record"]["signature"] = *device_key(9).sign_text(*text);
  // The signature is part of the record, so the record digest must follow it. reseal is not used
  // here, since the foreign signature has to stay in place.
  other["digest"] = digest(other["record"]);
  EXPECT_EQ(review(other), kRefusal);
}

TEST(RunbookIssuance, StepCommandAndProposalBinding) {
  // A step whose source command digest differs is refused.
  Json command = command_review();
  Json source = step_source();
  // Only the step source is changed and the command keeps its valid seal, so the refusal must come
  // from comparing the two.
  source["source_command_digest"] = std::string(64, '0');
  EXPECT_EQ(message(review_runbook_command_issuance(command, kScope, "user-1", source,
                                                    step_context(), kObservedAt)),
            kRefusal);

  Json literal = command_review();
  // The literal is changed in the signed selection and the command is resealed. A correct device
  // signature therefore does not make another literal acceptable.
  literal["record"]["request"]["diagnostic"]["selection"]["literal"] = "VAREX_REVIEW_READY";
  reseal(literal);
  EXPECT_EQ(review(literal), kRefusal);

  Json upper_uuid = command_review();
  // The session id is put in upper case in both the proposal and the request. The two still agree
  // with each other, so the refusal is about the form of the id and not about a mismatch.
  upper_uuid["record"]["diagnostic"]["proposal"]["session_id"] =
      "9D6B8F0C-1A2D-4E4F-9A5B-6C7D8E9F0A1B";
  upper_uuid["record"]["request"]["diagnostic"]["session_id"] =
      "9D6B8F0C-1A2D-4E4F-9A5B-6C7D8E9F0A1B";
  reseal(upper_uuid);
  EXPECT_EQ(review(upper_uuid), kRefusal);

  // The profile check speaks for itself.
  Json profile = command_review();
  profile["record"]["diagnostic"]["profile"]["cwd"] = "/tmp";
  reseal(profile);
  // The expected text differs from the conditions sentence: the refusal of the profile check is
  // passed on unchanged. Replacing it with the general sentence would break this case.
  EXPECT_EQ(
      review(profile),
      std::string(
          "The exact immutable review or finite executable profile changed. Create a new reviewed "
          "proposal."));
}

TEST(RunbookIssuance, EndpointForm) {
  // An endpoint must already be in its normal form, because it is refused and not rewritten. The
  // root path needs its slash, a port is kept only when it is not the default (8443 passes, 443
  // does not), scheme and host are lower case, and user info, an empty query, a fragment, a space
  // or a dot segment is refused.
  const std::vector<std::pair<const char*, bool>> endpoints = {
      {"https://edge.example.com/", true},       {"https://edge.example.com", false},
      {"https://edge.example.com:8443/x", true}, {"https://edge.example.com:443/", false},
      {"https://Edge.example.com/", false},      {"HTTPS://edge.example.com/", false},
      {"https://edge.example.com/?", false},     {"https://edge.example.com/#f", false},
      {"https://a@edge.example.com/", false},    {"https://edge.example.com/a b", false},
      {"http://edge.example.com/", false},       {"https://edge.example.com/A/./b", false},
  };
  for (const auto& [endpoint, passes] : endpoints) {
    Json command = command_review();
    command["record"]["diagnostic"]["target"]["endpoint"] = endpoint;
    reseal(command);
    EXPECT_EQ(review(command), passes ? "ok" : kRefusal) << endpoint;
  }
}

// Builds a grant that passes the consistency check for this command. Fields that tie the grant to
// the command are copied from it, and the rest are well-formed fillers. The table below spoils one
// property of a copy at a time.
policy::runbook::Grant consistent_grant(const Json& command) {
  const Json& record = command["record"];
  const Json& request = record["request"];
  const Json& diagnostic = record["diagnostic"];
  policy::runbook::Grant grant;
  grant.schema_version = 1;
  grant.kind = "terminal_runbook_command_grant";
  grant.tenant_id = "tenant-a";
  grant.workspace_id = "workspace-1";
  grant.grant_id = "c1d2e3f4-0000-4000-8000-000000000001";
  grant.request_id = "c1d2e3f4-0000-4000-8000-000000000002";
  grant.request_digest = std::string(64, '1');
  grant.issuer_id = "grant:issuer-1";
  grant.requester_id = "user-1";
  grant.device_id = request["diagnostic"]["device_id"];
  grant.session_id = request["diagnostic"]["session_id"];
  grant.proposal_id = request["diagnostic"]["selection"]["proposal_id"];
  grant.revision = 1;
  // This digest covers the whole command record, so the grant fits just the command it was built
  // from; a command changed and resealed later needs a new grant.
  grant.review_digest = command["digest"];
  grant.command_digest = diagnostic["command_digest"];
  grant.target_binding_id = diagnostic["target"]["binding_id"];
  grant.accepted_revision_id = diagnostic["target"]["accepted_revision_id"];
  grant.target_generation = 1;
  grant.policy_revision_id = diagnostic["policy"]["revision_id"];
  grant.policy_digest = diagnostic["policy"]["digest"];
  grant.policy_generation = diagnostic["policy"]["generation"];
  grant.config_digest = diagnostic["profile"]["config"]["digest"];
  grant.authority_digest = std::string(64, '2');
  grant.rules_digest = std::string(64, '3');
  grant.registry_digest = std::string(64, '4');
  grant.requester_epoch = 1;
  grant.device_epoch = 1;
  grant.trust_version = 1;
  grant.trust_digest = std::string(64, '5');
  // The number of approvals has to go with this count, so a case that raises it must add approvals
  // as well.
  grant.required_approvers = 1;
  grant.approvals = {{"c1d2e3f4-0000-4000-8000-000000000003", std::string(64, '6')}};
  grant.nonce = "c1d2e3f4-0000-4000-8000-000000000004";
  grant.issued_at = 1'700'000'350;
  // 300 s is the longest life that passes: 1'700'000'350 to 1'700'000'650. The table shows 301 s
  // and 0 s refused.
  grant.expires_at = grant.issued_at + 300;
  grant.source = *records::read_json_value<policy::Source>(request["source"]);
  grant.source_state_digest = request["source_state_digest"];
  grant.conditions_digest = request["conditions_digest"];
  return grant;
}

TEST(RunbookIssuance, GrantConsistencyTable) {
  const Json command = command_review();
  // The issuance proof is requested at 310, before the grant is issued at 350. The documents here
  // hold just the few members that this check needs to pass.
  const Json issuance = {{"proof", {{"request", {{"issued_at", 1'700'000'310}}}}}};
  const Json receipt = {
      {"receipt", {{"proof", {{"outcome", {{"report", {{"public_output", "VAREX_REVIEW_OK"}}}}}}}}},
      {"digest", std::string(64, '7')}};
  // A null argument stands for the default issuance or receipt, so a case names just the document
  // it replaces.
  const auto check = [&](const policy::runbook::Grant& grant, const Json& issued = Json(),
                         const Json& process = Json()) {
    return message(
        check_runbook_grant_consistency(grant, command, issued.is_null() ? issuance : issued,
                                        process.is_null() ? receipt : process, step_source()));
  };
  const policy::runbook::Grant grant = consistent_grant(command);
  // The unchanged grant has to pass first; otherwise the refusals below could come from the
  // builder.
  EXPECT_EQ(check(grant), "ok");

  using Change = std::function<void(policy::runbook::Grant&)>;
  const std::vector<std::pair<const char*, Change>> refused = {
      {"two approvals sharing a vote",
       [](policy::runbook::Grant& g) {
         // The count is raised together with the list, so two are required and two are present.
         // What remains wrong is that both entries are the same vote.
         g.required_approvers = 2;
         g.approvals.push_back(g.approvals[0]);
       }},
      {"17 approvals",
       [](policy::runbook::Grant& g) {
         g.required_approvers = 17;
         g.approvals.resize(17, g.approvals[0]);
       }},
      {"living 301 s", [](policy::runbook::Grant& g) { g.expires_at = g.issued_at + 301; }},
      {"expiring when issued", [](policy::runbook::Grant& g) { g.expires_at = g.issued_at; }},
      {"trust version 0", [](policy::runbook::Grant& g) { g.trust_version = 0; }},
      {"another review digest",
       [](policy::runbook::Grant& g) { g.review_digest = std::string(64, '0'); }},
      {"another step", [](policy::runbook::Grant& g) { g.source.step_id = "step-2"; }},
      {"upper-case nonce",
       [](policy::runbook::Grant& g) { g.nonce = "C1D2E3F4-0000-4000-8000-000000000004"; }},
      {"generation off by one", [](policy::runbook::Grant& g) { g.policy_generation += 1; }},
  };
  for (const auto& [name, change] : refused) {
    policy::runbook::Grant changed = grant;
    change(changed);
    EXPECT_EQ(check(changed), kRefusal) << name;
  }
  policy::runbook::Grant sixteen = grant;
  sixteen.required_approvers = 16;
  sixteen.approvals.clear();
  // Sixteen is the largest count that passes. Starting at 10 keeps the suffix at two digits, so
  // the last group of the id has twelve digits, from 000000000110 to 000000000125. The ids differ
  // while the vote digests are equal, so it is the id that must be unique.
  for (int i = 0; i < 16; ++i)
    sixteen.approvals.push_back(
        {"c1d2e3f4-0000-4000-8000-0000000001" + std::to_string(10 + i), std::string(64, '6')});
  EXPECT_EQ(check(sixteen), "ok");

  // The same grant passes with a proof requested at 310, and 299 still precedes the grant's 350.
  // The proof time therefore has a lower bound as well.
  EXPECT_EQ(check(grant, {{"proof", {{"request", {{"issued_at", 1'700'000'299}}}}}}), kRefusal);
  const Json silent = {
      {"receipt", {{"proof", {{"outcome", {{"report", {{"public_output", nullptr}}}}}}}}}};
  // A receipt may report no public output. The null first argument keeps the default issuance, so
  // the receipt is the sole difference.
  EXPECT_EQ(check(grant, Json(), silent), "ok");
  const Json other = {
      {"receipt", {{"proof", {{"outcome", {{"report", {{"public_output", "Varex Works"}}}}}}}}}};
  // Null is allowed, but an output that is present has to be the expected one.
  EXPECT_EQ(check(grant, Json(), other), kRefusal);
}

}  // namespace issuance_test
}  // namespace
}  // namespace tessaline::terminal_runbook_dependencies
