// The grant view and the grant request view of a runbook command grant,
// read with a packet the test service signs, and the key of a local runbook
// journal directory.
#include "src/governed/proofs/grant_views.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace grant_views_test {

using test_support::message;

// Most refusals in this file share this sentence. The oversized proof and the invalid scope have
// their own, written out where they are expected.
const std::string kRefusal(terminal_runbook::kSavedRunbookAuthorization);

class RunbookGrantViews : public ::testing::Test {
 protected:
  // Must stay declared before grant, whose initialiser calls it; members are initialised in
  // declaration order. GoogleTest builds a new fixture for each test, so changes do not carry
  // over.
  test_support::PolicyService service;
  policy::runbook::Grant grant = service.runbook_grant();

  // Built from the fixture's own grant. A test that puts another grant into the packet therefore
  // creates a mismatch with the selection, while the plain view matches.
  terminal_runbook::GrantSelection selection() const {
    return {grant.source, grant.proposal_id, grant.review_digest, grant.authority_digest};
  }

  // Has the service make a new packet for the grant passed in. A changed grant thus arrives in a
  // properly made packet, and its refusal comes from its terms.
  Json packet_json(const policy::runbook::Grant& signed_grant) const {
    return policy::to_json(service.runbook_grant_packet(signed_grant));
  }

  // A complete view with exactly ten members. In the states other than consumed, both the
  // consumption id and the process outcome are null.
  Json view(const char* state = "issued") const {
    Json value = {{"schema_version", 1},
                  {"kind", "terminal_runbook_grant_view"},
                  {"tenant_id", service.scope.tenant_id},
                  {"workspace_id", service.scope.workspace_id},
                  {"actor_id", grant.requester_id},
                  {"packet", packet_json(grant)},
                  {"state", state},
                  {"consumption_id", nullptr},
                  {"process_outcome", nullptr},
                  {"dispatch_authorized", false}};
    // Comparing through string_view looks at the characters; comparing the two pointers would not.
    // A consumed grant needs both values, and the states test breaks each of them in turn.
    if (std::string_view(state) == "consumed") {
      value["consumption_id"] = "6b3e5c7d-8f9a-4b0c-9d1e-2f3a4b5c6d7e";
      value["process_outcome"] = "unobserved";
    }
    return value;
  }

  // Everything except the view and issued_only comes from the fixture, so a refusal is due to the
  // change made in the view. The flag separates reading for execution (true) from reading for
  // history (false).
  Result<RunbookGrantView> read(const Json& value, bool issued_only) const {
    return runbook_grant_packet_view(value, service.scope, grant.requester_id, grant.device_id,
                                     grant.grant_id, selection(), issued_only);
  }

  std::string judge(const Json& value, bool issued_only) const {
    return message(read(value, issued_only));
  }
};

TEST_F(RunbookGrantViews, IssuedGrantIsReadWithItsDigest) {
  const Result<RunbookGrantView> read_view = read(view(), true);
  ASSERT_TRUE(read_view) << read_view.error().message;
  EXPECT_EQ(read_view->grant, grant);
  // The digest is computed again from the grant, so the packet's value is not simply compared with
  // itself.
  EXPECT_EQ(read_view->packet.digest, *policy::digest_runbook_grant(grant));
}

TEST_F(RunbookGrantViews, StatesForExecutionAndHistory) {
  EXPECT_EQ(judge(view("issued"), false), "ok");
  // History may show a grant that is revoked, expired or consumed, but execution requires one that
  // is still issued. Each state is read both ways to show that the flag alone decides.
  for (const char* state : {"revoked", "expired", "consumed"}) {
    EXPECT_EQ(judge(view(state), false), "ok") << state;
    EXPECT_EQ(judge(view(state), true), kRefusal) << state;
  }
  EXPECT_EQ(judge(view("pending"), false), kRefusal);

  Json upper = view("consumed");
  // The same id in capitals is refused, so ids have one accepted spelling.
  upper["consumption_id"] = "6B3E5C7D-8F9A-4B0C-9D1E-2F3A4B5C6D7E";
  EXPECT_EQ(judge(upper, false), kRefusal);
  // A consumed view has to say unobserved: neither a missing outcome nor another word will do.
  for (const Json& outcome : {Json(nullptr), Json("observed")}) {
    Json other = view("consumed");
    other["process_outcome"] = outcome;
    EXPECT_EQ(judge(other, false), kRefusal) << outcome.dump();
  }
  // The reverse mismatch: a grant that is still issued cannot name a consumption.
  Json issued_with_consumption = view("issued");
  issued_with_consumption["consumption_id"] = "6b3e5c7d-8f9a-4b0c-9d1e-2f3a4b5c6d7e";
  EXPECT_EQ(judge(issued_with_consumption, false), kRefusal);
}

TEST_F(RunbookGrantViews, ViewRulesTable) {
  // These are read with issued_only false, the wider of the two modes, so the state is not what
  // refuses them. The row with 1.0 is equal to 1 as a number but is stored as a floating-point
  // value, so the type counts too.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
      {"an eleventh member", [](Json& v) { v["extra"] = 1; }},
      {"a member renamed",
       [](Json& v) {
         // One member goes and another comes, so the count stays at ten and the names themselves
         // have to be checked.
         v.erase("state");
         v["status"] = "issued";
       }},
      {"schema 1.0", [](Json& v) { v["schema_version"] = 1.0; }},
      {"another actor", [](Json& v) { v["actor_id"] = "user-2"; }},
      {"dispatch authorized", [](Json& v) { v["dispatch_authorized"] = true; }},
      {"digest of another grant", [](Json& v) { v["packet"]["digest"] = std::string(64, '0'); }},
      {"payload with spaces",
       [](Json& v) {
         // The payload is JSON text held in a string. Parsing it and writing it with an indent
         // keeps the values but changes the bytes, and only the canonical bytes are accepted.
         const Json payload = Json::parse(v["packet"]["envelope"]["payload"].get<std::string>());
         v["packet"]["envelope"]["payload"] = payload.dump(1);
       }},
  };
  for (const auto& [name, change] : refused) {
    Json value = view();
    change(value);
    EXPECT_EQ(judge(value, false), kRefusal) << name;
  }
  // The packet in its array form reads the same.
  Json array_form = view();
  // This has to be a copy, because the next line overwrites the member it came from.
  const Json packet = array_form["packet"];
  // The array has no names, so position gives the meaning: envelope, trust, digest.
  array_form["packet"] = Json::array({packet["envelope"], packet["trust"], packet["digest"]});
  EXPECT_EQ(judge(array_form, true), "ok");
}

TEST_F(RunbookGrantViews, GrantMustBeTheSelectedOne) {
  policy::runbook::Grant second = grant;
  // Ids and digests still agree with the selection; the revision alone makes this grant
  // unacceptable.
  second.revision = 2;
  Json value = view();
  value["packet"] = packet_json(second);
  EXPECT_EQ(judge(value, true), kRefusal);

  policy::runbook::Grant other_step = grant;
  // The step id is part of the source, which the selection carries, so a packet for a neighbouring
  // step is refused.
  other_step.source.step_id = "step-2";
  value["packet"] = packet_json(other_step);
  EXPECT_EQ(judge(value, true), kRefusal);
}

TEST_F(RunbookGrantViews, PayloadSizeBound) {
  // A grant whose canonical payload is 32,768 bytes passes, one byte more
  // is refused: the issuer id is the padding.
  policy::runbook::Grant padded = grant;
  // Size of the payload before padding. It must not exceed 32,768, or the unsigned subtraction
  // below would wrap around to a huge length.
  const std::size_t base = service.runbook_grant_packet(grant).envelope.payload.size();
  for (const std::size_t total : {std::size_t{32'768}, std::size_t{32'769}}) {
    padded.rules_digest = grant.rules_digest;
    padded.nonce = grant.nonce;
    // Each x adds exactly one byte, since JSON writes it without an escape. The assertion on the
    // size below confirms the sum.
    padded.issuer_id = grant.issuer_id + std::string(total - base, 'x');
    Json value = view();
    value["packet"] = packet_json(padded);
    ASSERT_EQ(value["packet"]["envelope"]["payload"].get<std::string>().size(), total);
    // Nothing else differs from the selection, so only the size decides.
    EXPECT_EQ(judge(value, true), total == 32'768 ? "ok" : kRefusal) << total;
  }
}

TEST_F(RunbookGrantViews, RequestViewYieldsTheProof) {
  const RunbookGrantView read_view = *read(view(), true);
  // The view is accepted with sig as its signature, so reading it checks the shape and the link to
  // the grant, not the signature inside the proof.
  Json request_view = {{"schema_version", 1},
                       {"kind", "terminal_runbook_grant_request_view"},
                       {"tenant_id", service.scope.tenant_id},
                       {"workspace_id", service.scope.workspace_id},
                       {"actor_id", grant.requester_id},
                       {"grant_id", grant.grant_id},
                       {"grant_digest", read_view.packet.digest},
                       {"proof", {{"request", {{"issued_at", 1}}}, {"signature", "sig"}}},
                       {"dispatch_authorized", false}};
  // Returns the message text and not the result, because a successful result holds a pointer into
  // the value passed in.
  const auto judge_request = [&](const Json& value) {
    return message(runbook_grant_request_view(value, service.scope, grant.requester_id, read_view));
  };
  const Result<const Json*> proof =
      runbook_grant_request_view(request_view, service.scope, grant.requester_id, read_view);
  ASSERT_TRUE(proof) << proof.error().message;
  // Compares addresses: the proof is handed back in place, not copied, so the view must outlive
  // the pointer.
  EXPECT_EQ(*proof, &request_view["proof"]);

  Json third = request_view;
  third["proof"]["extra"] = 1;
  EXPECT_EQ(judge_request(third), kRefusal);
  Json other_digest = request_view;
  other_digest["grant_digest"] = std::string(64, '0');
  EXPECT_EQ(judge_request(other_digest), kRefusal);
  Json large = request_view;
  // The JSON around the note takes 41 bytes. A note of 32,728 characters therefore makes a proof
  // of 32,769 bytes, one too many, and 32,727 makes exactly 32,768.
  const std::size_t fixed = std::string_view(R"({"request":{"note":""},"signature":"sig"})").size();
  large["proof"]["request"] = {{"note", std::string(32'769 - fixed, 'n')}};
  EXPECT_EQ(judge_request(large), "Canonical value exceeds limit.");
  large["proof"]["request"] = {{"note", std::string(32'768 - fixed, 'n')}};
  EXPECT_EQ(judge_request(large), "ok");
}

TEST(RunbookGrantViewsKey, HistoryKeyIgnoresTrailingSlashes) {
  const policy::Scope scope{"tenant-a", "workspace-1"};
  const std::string key = *runbook_history_key("https://api.example.com", scope, "user-1");
  EXPECT_EQ(key.size(), 64u);
  // Trailing slashes are dropped before the key is made, however many there are, so one service
  // does not end up with two journal directories. User and workspace do change the key, as the
  // next checks show.
  EXPECT_EQ(*runbook_history_key("https://api.example.com///", scope, "user-1"), key);
  EXPECT_NE(*runbook_history_key("https://api.example.com", scope, "user-2"), key);
  EXPECT_NE(*runbook_history_key("https://api.example.com", {"tenant-a", "workspace-2"}, "user-1"),
            key);
  // The space in the tenant id makes the scope invalid, which is reported as an error and not
  // turned into a key.
  EXPECT_EQ(message(runbook_history_key("https://api.example.com", {"tenant a", "w"}, "user-1")),
            "Invalid terminal scope.");
  EXPECT_EQ(message(require_saved_authorization(false)), kRefusal);
}

}  // namespace grant_views_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
