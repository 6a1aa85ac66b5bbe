// The provider request policy preflight over one consented live request on
// a real shell: the service's allowing answer and its denial, one change of
// the answer (or of the authority the service signs) per row; the target
// re-checks; the local result delivery record.
#include "src/terminal/diagnosis/preflight.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "src/records/canonical_bytes.h"
#include "tests/terminal/diagnosis/live_original_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace preflight_test {

using context_provider_policy::PolicyOutcome;
using ::tessaline::test_support::message;

// Many different refusals share this sentence, so a row that expects it proves a refusal but not
// which check made it. A new row should differ from a passing one in a single point.
constexpr std::string_view kUnverified = "Current original request policy could not be verified.";

// Folds success and failure into one comparable text: the error's sentence, or the state plus a
// colon and the expiry if there is one. An allowance ending at 1800 reads "allow:1800"; a denial
// without an expiry reads "deny", so a stray expiry on it would show.
std::string outcome_of(const Result<PolicyOutcome>& outcome) {
  if (!outcome) return outcome.error().message;
  return outcome->state + (outcome->expires_at ? ":" + std::to_string(*outcome->expires_at) : "");
}

using ProviderPreflight = LiveOriginalTest;

TEST_F(ProviderPreflight, AnAllowanceHoldsOnlyWithinItsLifetimeAndItsSignedTerms) {
  // Sixty seconds is the longest lifetime that passes: the rows accept now + 60 and refuse now +
  // 61. At the near end now + 1 passes and an expiry equal to now is refused.
  const std::uint64_t longest = now_ + 60;
  struct Row {
    std::string name;
    std::uint64_t now;
    std::uint64_t expires;
    // Runs before provider_preflight is given the authority, so the refusal in such a row comes
    // from the changed terms and not from a signature damaged afterwards.
    std::function<void(policy::Authority&)> sign;  // changes the signed authority
    // An empty std::function tests as false, so a row that leaves either hook as {} skips that
    // step.
    std::function<void(Json&)> edit;               // changes the answer after signing
    std::string expected;
  };
  // The two rows built on this put the clock 30 seconds before the consent ends. Their expiries
  // are then 31 and 30 seconds on, both inside the 60-second limit, so what separates them is the
  // consent's end, itself still accepted as an expiry.
  const std::uint64_t consent_end = consent_expires_at();
  const std::vector<Row> rows = {
      {"expiry 60 seconds on", now_, longest, {}, {}, "allow:" + std::to_string(longest)},
      {"expiry one second on", now_, now_ + 1, {}, {}, "allow:" + std::to_string(now_ + 1)},
      {"expiry now", now_, now_, {}, {}, std::string(kUnverified)},
      {"expiry 61 seconds on", now_, now_ + 61, {}, {}, std::string(kUnverified)},
      {"expiry a second after the consent's",
       consent_end - 30,
       consent_end + 1,
       {},
       {},
       std::string(kUnverified)},
      {"expiry at the consent's",
       consent_end - 30,
       consent_end,
       {},
       {},
       "allow:" + std::to_string(consent_end)},
      {"classifications public and restricted",
       now_,
       longest,
       [](policy::Authority& a) {
         // Another class may stand beside "restricted", but the later row with "public" alone is
         // refused.
         a.providers[0].classifications = {"public", "restricted"};
       },
       {},
       "allow:" + std::to_string(longest)},
      {"classification twice",
       now_,
       longest,
       [](policy::Authority& a) {
         // Two entries, as in the accepted row above, so the repeat and not the length gets this
         // refused.
         a.providers[0].classifications = {"restricted", "restricted"};
       },
       {},
       std::string(kUnverified)},
      {"public only",
       now_,
       longest,
       [](policy::Authority& a) { a.providers[0].classifications = {"public"}; },
       {},
       std::string(kUnverified)},
      {"five classifications",
       now_,
       longest,
       [](policy::Authority& a) {
         // The names all differ and "restricted" is among them, so neither a repeat nor a missing
         // class explains this refusal.
         a.providers[0].classifications = {"public", "internal", "restricted", "confidential",
                                           "secret"};
       },
       {},
       std::string(kUnverified)},
      {"a redirect in the rule",
       now_,
       longest,
       [](policy::Authority& a) { a.providers[0].redirects = {"http://127.0.0.1:11435/v2"}; },
       {},
       std::string(kUnverified)},
      {"authority for another device",
       now_,
       longest,
       [](policy::Authority& a) { a.device_id = kLiveBindingId; },
       {},
       std::string(kUnverified)},
      {"authority of another consent expiry",
       now_,
       longest,
       [](policy::Authority& a) { a.consent->expires_at += 1; },
       {},
       std::string(kUnverified)},
      {"obligations out of order",
       now_,
       longest,
       {},
       [](Json& p) { std::swap(p["receipt"]["obligations"][0], p["receipt"]["obligations"][1]); },
       std::string(kUnverified)},
      {"a tenth member",
       now_,
       longest,
       {},
       [](Json& p) { p["note"] = 1; },
       std::string(kUnverified)},
      {"configuration missing",
       now_,
       longest,
       {},
       [](Json& p) { p.erase("configuration"); },
       std::string(kUnverified)},
      {"configuration version 0",
       now_,
       longest,
       {},
       [](Json& p) { p["configuration"]["version"] = 0; },
       std::string(kUnverified)},
      {"request for another model",
       now_,
       longest,
       {},
       [](Json& p) { p["request"]["operation"]["model_id"] = "other"; },
       std::string(kUnverified)},
      {"egress authorized",
       now_,
       longest,
       {},
       [](Json& p) { p["egress_authorized"] = true; },
       std::string(kUnverified)},
      {"authority signature broken",
       now_,
       longest,
       {},
       [](Json& p) {
         std::string signature = p["authority"]["signature"];
         // The new character depends on the old one so that the text surely changes: "a1" becomes
         // "b1", "f1" becomes "a1". Writing 'a' outright would leave a signature that already
         // starts with 'a' intact, and the row would see an allowance.
         signature[0] = signature[0] == 'a' ? 'b' : 'a';
         p["authority"]["signature"] = signature;
       },
       std::string(kUnverified)},
      {"trust document missing",
       now_,
       longest,
       {},
       [](Json& p) { p["trust"] = nullptr; },
       std::string(kUnverified)},
      {"consent record of another intent",
       now_,
       longest,
       {},
       [](Json& p) { p["consent"]["intent"]["context_id"] = "other"; },
       "Consent outcome differs from the original request."},
  };
  for (const Row& row : rows) {
    // Terms, authority and answer are built anew for each row, so no edit reaches the next one.
    const auto t = terms(row.now, row.expires);
    policy::Authority authority = service_.provider_authority(t);
    if (row.sign) row.sign(authority);
    Json answer = service_.provider_preflight(t, authority);
    if (row.edit) row.edit(answer);
    // Judged at the row's own time, the one its terms were made for; with now_ instead, the rows
    // near the consent's end would no longer test that boundary.
    EXPECT_EQ(outcome_of(preflight(answer, row.now)), row.expected) << row.name;
  }
}

TEST_F(ProviderPreflight, TheAllowedOutcomeNamesTheTicketAndConsent) {
  const auto outcome = preflight(service_.provider_preflight(terms(now_, now_ + 30)), now_);
  ASSERT_TRUE(outcome) << message(outcome);
  // Dumped text is compared, so member order counts as well as the values. Both flags stay false
  // even for an allowance.
  EXPECT_EQ(context_provider_policy::serialize_policy_outcome(*outcome).dump(),
            Json({{"review_id", ticket_.review_id},
                  {"generation", ticket_.generation},
                  {"consent_id", consent_.intent["consent_id"]},
                  {"state", "allow"},
                  {"expires_at", now_ + 30},
                  {"egress_authorized", false},
                  {"upstream_verified", false}})
                .dump());
}

// The ready-made denial is built without terms from this test and is still taken as "deny". The
// edits then add what a denial may not carry, an expiry or a configuration, or alter its receipt.
TEST_F(ProviderPreflight, ADenialSkipsTheTrustChecksButMustStayPlain) {
  const struct {
    std::string name;
    std::function<void(Json&)> edit;
    std::string expected;
  } rows[] = {
      {"plain denial", [](Json&) {}, "deny"},
      {"with an expiry", [this](Json& p) { p["expires_at"] = now_ + 10; },
       std::string(kUnverified)},
      {"with a configuration",
       [](Json& p) {
         // A well-formed reference, with version 1 and 64 lower-case hex digits, so it is its
         // presence on a denial that is refused.
         p["configuration"] = Json{{"version", 1}, {"digest", std::string(64, 'c')}};
       },
       std::string(kUnverified)},
      {"of another evaluator", [](Json& p) { p["receipt"]["evaluator"] = "cedar-4.11.0"; },
       std::string(kUnverified)},
      {"allowing without consent", [](Json& p) { p["receipt"]["application_decision"] = "Allow"; },
       std::string(kUnverified)},
  };
  for (const auto& row : rows) {
    Json answer = ::tessaline::test_support::PolicyService::denial_preflight();
    row.edit(answer);
    EXPECT_EQ(outcome_of(preflight(answer, now_)), row.expected) << row.name;
  }
  // A denial of the consented request is taken as well, and a consent
  // record of the wrong state is not.
  Json denied = service_.provider_preflight(terms(now_, now_ + 30));
  // This answer began as an allowance, so its consent and request still belong to the ticket.
  // Changing the decision is not enough: the members that go with an allowance have to be emptied
  // too, as the expiry row above shows.
  denied["receipt"]["application_decision"] = "Deny";
  for (const char* member : {"authority", "trust", "configuration", "expires_at"})
    denied[member] = nullptr;
  EXPECT_EQ(outcome_of(preflight(denied, now_)), "deny");
  // The answer is the one just accepted. Asking for another consent state is all that turns the
  // denial into an error.
  EXPECT_EQ(outcome_of(preflight(denied, now_, "consumed")), kUnverified);
}

TEST_F(ProviderPreflight, TheTicketAndTheOriginalRequestComeFirst) {
  auto ticket = ticket_;
  // The calls below pass an empty Json, which is no preflight. Getting the ticket's own sentence
  // back shows that the ticket is judged before the answer.
  ticket.generation = 0;
  EXPECT_EQ(
      message(context_provider_policy::preflight_provider_request_policy(
          *original_, consent_, ticket, workspace_policy(), target_, now_, Json(), "recorded")),
      "Local request ticket invalid.");
  ticket = ticket_;
  // Sixty-four 'a' characters have the right form, hence "changed" and not "invalid".
  ticket.review_id = std::string(64, 'a');
  EXPECT_EQ(
      message(context_provider_policy::preflight_provider_request_policy(
          *original_, consent_, ticket, workspace_policy(), target_, now_, Json(), "recorded")),
      "Local request review identity changed.");
  // Comes last because nothing in this test changes the account back. The answer is a full
  // allowance, so the refusal stems from the account.
  change_account();
  EXPECT_EQ(message(preflight(service_.provider_preflight(terms(now_, now_ + 30)), now_)),
            "Diagnosis request cancelled, expired or account changed.");
}

TEST_F(ProviderPreflight, TheTargetIsCheckedAgainAgainstTheLiveSession) {
  using context_provider_policy::recheck_original_request_policy;
  using context_provider_policy::target_snapshots_equal;
  EXPECT_EQ(message(recheck_original_request_policy(target_, requester_)), "ok");

  // A copy of the requester in which the device alone differs: a target read for one device does
  // not pass the recheck for another.
  session::Binding other_device = requester_;
  other_device.device_id = kLiveBindingId;
  EXPECT_EQ(message(recheck_original_request_policy(target_, other_device)), kUnverified);

  // The same record read for another attachment is another snapshot.
  auto second_view = ipc::attach_session(*session_, false, view_.sender());
  ASSERT_TRUE(second_view);
  auto again = context_provider_policy::read_local_target_snapshot(host_, requester_,
                                                                   second_view->id, target_value());
  ASSERT_TRUE(again) << message(again);
  EXPECT_FALSE(target_snapshots_equal(target_, *again));
  // A second read for the same attachment gives an equal snapshot, so the inequality above is due
  // to the attachment and not to the act of reading again.
  auto same = context_provider_policy::read_local_target_snapshot(host_, requester_,
                                                                  second_view->id, target_value());
  ASSERT_TRUE(same);
  EXPECT_TRUE(target_snapshots_equal(*again, *same));

  // Closed after the snapshot was read, while the record still exists.
  session_->closed.store(true);
  // Snapshot and requester are unchanged here, so the recheck must look at the session as it is
  // now.
  EXPECT_EQ(message(recheck_original_request_policy(*same, requester_)), kUnverified);
  session_->closed.store(false);
}

TEST_F(ProviderPreflight, ALocalResultDeliveryCarriesTheConsumedRecord) {
  const auto t = terms(now_, now_ + 30, "consumed");
  // This copy plays two parts: the delivery's digest is taken over it, and it is handed in as the
  // answer of the consume step. The two have to agree for a delivery to pass.
  const Json consumed = t.consent;
  const auto delivery = [&] {
    return Json{{"kind", "local_result_delivery"},
                {"preflight", service_.provider_preflight(t)},
                {"consumed_digest", *records::canonical_digest_value(consumed)}};
  };
  const struct {
    std::string name;
    // Gets both sides, so a row can break one and leave the other as it was. Setting the answer's
    // state to "recorded", for example, leaves the digest still taken over the consumed record.
    std::function<void(Json& delivery, Json& consumed)> edit;
    std::string expected;
  } rows[] = {
      {"as delivered", [](Json&, Json&) {}, "ok"},
      {"another kind", [](Json& d, Json&) { d["kind"] = "local_result"; },
       std::string(kUnverified)},
      {"a fourth member", [](Json& d, Json&) { d["note"] = 1; }, std::string(kUnverified)},
      {"digest in upper case",
       [](Json& d, Json&) {
         std::string digest = d["consumed_digest"];
         // Upper case keeps the hex value, "ab1" becoming "AB1", so the refusal shows that the
         // digest's exact text matters.
         for (char& c : digest) c = static_cast<char>(std::toupper(c));
         d["consumed_digest"] = digest;
       },
       std::string(kUnverified)},
      {"consume answer still recorded", [](Json&, Json& c) { c["state"] = "recorded"; },
       std::string(kUnverified)},
      {"preflight of another consent record",
       [](Json& d, Json&) { d["preflight"]["consent"]["recorded_at"] = 1; },
       std::string(kUnverified)},
  };
  for (const auto& row : rows) {
    Json record = delivery();
    Json answer = consumed;
    row.edit(record, answer);
    const auto expiry = context_provider_policy::check_local_result_delivery_policy(
        *original_, consent_, ticket_, workspace_policy(), target_, now_, record, answer);
    EXPECT_EQ(expiry ? "ok" : expiry.error().message, row.expected) << row.name;
    if (expiry) {
      // An accepted delivery hands on the expiry of its preflight, 30 seconds on, and sets no new
      // one.
      EXPECT_EQ(*expiry, now_ + 30);
    }
  }
}

}  // namespace preflight_test
}  // namespace
}  // namespace tessaline::terminal::testing
