// The consumption records: the three consent route requests built from a
// claimed original, the retained-state answer checked member by member and
// the allow outcome's expiry.
#include "src/terminal/diagnosis/consumption.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "src/records/canonical_bytes.h"
#include "tests/support/result_message.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"

namespace tessaline::context_consent {
namespace {
namespace consumption_test {

using ::tessaline::test_support::message;

// Follows a claimed original through its consumption: the requests built from it, the check of the
// retained-state answer, and the check of the policy outcome. claimed() supplies the authority,
// ticket and proof; a ConsumedOriginal adds the consent that was consumed, whose digest the answer
// must repeat. The request tests compare paths and bodies as exact text. The sentence below is the
// one given for any mismatch in the answer, whichever member differs.
constexpr std::string_view kChanged =
    "Original authority or configuration changed after consumption.";

// The consent id is a Json value so that a test can pass one of the wrong type. The 4 given to the
// binding is the account generation that the consume request must carry.
ClaimedOriginal claimed(Json consent_id = "c1") {
  terminal::session::Binding authority = terminal::testing::local_ai_binding(4);
  authority.tenant_id = "t1";
  authority.workspace_id = "w1";
  // The intent has this one member, so the expected request body can be written out in full.
  Json intent = Json::object();
  intent["consent_id"] = std::move(consent_id);
  return {authority, {std::string(64, 'a'), 2}, {intent, std::string(86, 's')}};
}

TEST(ExactSendConsumption, TheConsentRoutes) {
  const ClaimedOriginal original = claimed();
  auto consume = build_consume_request(original);
  ASSERT_TRUE(consume) << message(consume);
  EXPECT_EQ(consume->path, "/api/terminal/tenants/t1/workspaces/w1/providers/consents/c1/consume");
  EXPECT_EQ(consume->origin, original.authority.origin);
  EXPECT_EQ(consume->account_generation, 4u);
  // The body holds the intent and the signature and nothing else, in this order.
  EXPECT_EQ(consume->body.dump(),
            R"({"intent":{"consent_id":"c1"},"signature":")" + std::string(86, 's') + "\"}");
  // An empty consent is enough here, because the path is built from the authority and the proof's
  // consent id.
  const ConsumedOriginal consumed{original.authority, original.proof, Json::object()};
  auto retained = build_local_retained_state_request(consumed);
  ASSERT_TRUE(retained) << message(retained);
  EXPECT_EQ(retained->path,
            "/api/terminal/tenants/t1/workspaces/w1/providers/consents/c1/local-retained-state");
  auto policy = build_local_result_policy_request(original.authority, original.proof);
  ASSERT_TRUE(policy) << message(policy);
  EXPECT_EQ(policy->path,
            "/api/terminal/tenants/t1/workspaces/w1/providers/consents/c1/local-result-policy");

  // The number 7 is refused and not turned into the path segment "7".
  EXPECT_EQ(message(build_consume_request(claimed(7))), "Original consent unavailable.");
  ClaimedOriginal bad_scope = claimed();
  // A slash inside the tenant id would add a segment to the path, so the scope is refused before a
  // request exists.
  bad_scope.authority.tenant_id = "t/1";
  EXPECT_EQ(message(build_consume_request(bad_scope)), "Invalid terminal scope.");
  ClaimedOriginal not_utf8 = claimed();
  // The byte 0xff never occurs in valid UTF-8, so the body cannot be written as JSON. The caller
  // gets that as an error result.
  not_utf8.proof.signature = "\xff";
  EXPECT_EQ(message(build_consume_request(not_utf8)), "Consent encoding failed.");
}

TEST(ExactSendConsumption, TheRetainedStateAnswer) {
  Json consent = Json::object();
  consent["state"] = "consumed";
  consent["review_id"] = std::string(64, 'a');
  const ConsumedOriginal consumed{claimed().authority, claimed().proof, consent};
  // The digest is taken over the consent alone, in canonical form, so the answer can be tied to
  // this consent by one value.
  const std::string digest = *records::canonical_digest_value(consent);
  const Json configuration = Json::parse(R"({"policy":"p1","target":{"revision":3}})");
  const Json answer = {{"kind", "retained_local_original"},
                       {"dispatch_authorized", false},
                       {"configuration", configuration},
                       {"consumed_digest", digest}};

  using Mutation = std::function<void(Json&)>;
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative character
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    Mutation mutate;
    std::string sentence;
  } cases[] = {
      {"as retained", [](Json&) {}, "ok"},
      {"a fifth member", [](Json& a) { a["extra"] = 1; }, std::string(kChanged)},
      {"dispatch authorized", [](Json& a) { a["dispatch_authorized"] = true; },
       std::string(kChanged)},
      {"dispatch as text", [](Json& a) { a["dispatch_authorized"] = "false"; },
       std::string(kChanged)},
      {"another kind", [](Json& a) { a["kind"] = "retained"; }, std::string(kChanged)},
      {"upper-case digest", [&](Json& a) { a["consumed_digest"] = upper; }, std::string(kChanged)},
      {"one configuration value", [](Json& a) { a["configuration"]["target"]["revision"] = 4; },
       std::string(kChanged)},
      {"configuration missing",
       [](Json& a) {
         // Removing one member and adding another keeps the count at four, so this row fails for
         // the missing configuration and not for the number of members.
         a.erase("configuration");
         a["other"] = nullptr;
       },
       std::string(kChanged)},
  };
  for (const auto& c : cases) {
    Json changed = answer;
    c.mutate(changed);
    // The configuration argument stays as it was while the answer changes, so a single different
    // value, revision 4 against 3, is found.
    EXPECT_EQ(message(check_retained_state_response(consumed, changed, configuration)), c.sentence)
        << c.name;
  }
  // A consumed consent that has no canonical form has no digest to match.
  ConsumedOriginal fractional = consumed;
  // A fractional number such as 1.5 has no canonical form here. The answer is the valid one, so
  // the error can only come from digesting the consent.
  fractional.consent["recorded_at"] = 1.5;
  EXPECT_EQ(message(check_retained_state_response(fractional, answer, configuration)),
            "Original digest invalid.");
}

// The expiry must lie strictly after the current second. With expires_at 1000, the check refuses
// at 1000 and passes at 999.
TEST(ExactSendConsumption, TheAllowOutcomeMustOutliveTheCurrentSecond) {
  context_provider_policy::PolicyOutcome outcome;
  outcome.state = "allow";
  outcome.expires_at = 1'000;
  EXPECT_EQ(message(check_original_policy_allowed(outcome, 1'000)),
            "Current original request policy could not be verified.");
  auto allowed = check_original_policy_allowed(outcome, 999);
  ASSERT_TRUE(allowed) << message(allowed);
  // The result is the expiry time itself, not the one second that is left.
  EXPECT_EQ(*allowed, 1'000u);
  // The expiry would still pass at 999, so the state alone causes this refusal.
  outcome.state = "deny";
  EXPECT_EQ(message(check_original_policy_allowed(outcome, 999)),
            "Current original request policy could not be verified.");
  // The state goes back to allow, which leaves the missing expiry as the only reason to refuse. An
  // outcome without an expiry does not count as unlimited.
  outcome.state = "allow";
  outcome.expires_at.reset();
  EXPECT_EQ(message(check_original_policy_allowed(outcome, 999)),
            "Current original request policy could not be verified.");
}

}  // namespace consumption_test
}  // namespace
}  // namespace tessaline::context_consent
