// The live request policy against the hosted API peer: a consented live
// request of a real shell retained by the client's request owner, the
// peer's signed preflight for it, and a policy or local target that moves
// while the authorization request is answered.
#include "src/terminal/diagnosis/context_live_policy.h"

#include <functional>
#include <string>

#include "src/terminal/diagnosis/ticket_checks.h"
#include "tests/support/policy_service.h"
#include "tests/terminal/context_actions/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_live_policy_test {

using ::tessaline::test_support::message;
namespace live_policy = context_live_policy;

using LivePolicy = LiveReviewTest;

// With nothing changing in between, the answer is kept: the receipt allows, the consent is
// recorded, and the policy state is the peer's revision 1 after exactly one request to `/policy`.
TEST_F(LivePolicy, AnUnmovedPolicyAndTargetAuthorizeThePeersPreflight) {
  auto authorized = authorize();
  ASSERT_TRUE(authorized) << message(authorized);
  EXPECT_EQ(authorized->response["receipt"]["application_decision"], "Allow");
  EXPECT_EQ(authorized->response["consent"]["state"], "recorded");
  EXPECT_EQ(authorized->policy.outcome.state.revision, 1u);
  EXPECT_EQ(requests_to("/policy"), 1u);
}

TEST_F(LivePolicy, APolicyOrTargetThatMovesDuringTheRequestThrowsTheAnswerAway) {
  const struct {
    std::string name;
    std::function<void()> change;
  } rows[] = {
      {"new local target generation",
       [this] { peer.set_local_target(kSession, kDevice, local_target(2)); }},
      // Last: the device's high-water state refuses the older revision after it.
      {"new policy revision",
       [this] { peer.set_policy_distribution({.trust_version = 1, .revision = 2}); }},
  };
  for (const auto& row : rows) {
    // Puts the target back to generation 1 before each row. Without this the second row would
    // begin with the generation 2 left by the first, and the rows would depend on each other.
    peer.set_local_target(kSession, kDevice, local_target(1));
    // The change isn't made here; it is handed over to run while authorize() waits for its answer.
    // Made before the call, it would simply be the state the request starts from, and nothing
    // would have moved.
    during_authorization(row.change);
    EXPECT_EQ(message(authorize()), "Policy or local target changed during authorization.")
        << row.name;
  }
  // The hook outlives the loop unless it is cleared, and the row functions it was given capture
  // this fixture.
  peer.set_request_hook({});
}

TEST_F(LivePolicy, AConsumedConsentAsksOnlyTheLocalResultRoute) {
  context_consent::ConsumedOriginal consumed;
  consumed.authority = authority_;
  {
    // The inner scope returns the owner's lock before the same owner is passed to the ticket check
    // below. The proof is copied out, so it stays usable after the guard is gone.
    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    consumed.proof = *(*guard)->slot->acknowledgement;
  }
  const Json& intent = consumed.proof.intent;
  const std::uint64_t issued = intent["issued_at"].get<std::uint64_t>();
  consumed.consent =
      tessaline::test_support::PolicyService::consent_record(intent, "consumed", issued, issued);
  // The peer gets the same consumed record that the client passes in, filed under the intent's
  // consent_id, so both sides describe one consent.
  peer.set_provider_consent(intent["consent_id"].get<std::string>(), peer_json(consumed.consent));

  // Passing the consumed original is what picks the route: the counts below show no request to
  // `/policy` and one to `/local-result-policy`.
  auto authorized = live_policy::live_request_policy(live_services(), reference_record(),
                                                     authority_, attachment_, ticket_, consumed);
  ASSERT_TRUE(authorized) << message(authorized);
  EXPECT_EQ(authorized->response["kind"], "local_result_delivery");
  EXPECT_EQ(requests_to("/policy"), 0u);
  EXPECT_EQ(requests_to("/local-result-policy"), 1u);
  // Feeds the policy, target and response just obtained back into the ticket check with the same
  // consent, which shows that a result-delivery answer satisfies the check that later uses it.
  EXPECT_EQ(message(ticket_checks::check_ticket_with_live_result_policy(
                *diagnosis().local_request_owner, host(), authority_, ticket_, authorized->policy,
                authorized->target, authorized->response, consumed.consent)),
            "ok");
}

TEST_F(LivePolicy, AViewerIsNoLongerTheRequester) {
  // Only the role changes. The refusal comes before any policy request is sent, as the zero count
  // below shows.
  change_records([](Json& record, Json&, Json&) { record["role"] = "viewer"; });
  EXPECT_EQ(message(authorize()), "Original requester changed.");
  EXPECT_EQ(requests_to("/policy"), 0u);
}

}  // namespace context_live_policy_test
}  // namespace
}  // namespace tessaline::terminal::testing
