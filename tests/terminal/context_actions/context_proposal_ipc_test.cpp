// The diagnosis proposal's binding checks against the hosted API peer: the
// requester re-verified online (one change of the workspace, device or
// session records per row) and the consent of the completed diagnosis
// read back in its current state.
#include "src/terminal/context_actions/context_proposal_ipc.h"

#include <functional>
#include <string>

#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context_actions/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_proposal_ipc_test {

using ::tessaline::test_support::message;

// The checks see only what the peer's workspace, device and session records say, so a test changes
// those records, or the authority it expects, and compares one sentence.
class ProposalBinding : public TerminalCommandTest {
 protected:
  // Turns the outcome into text, "ok" on success and the error's own sentence otherwise. The rows
  // can then tell a refusal by the recheck itself from one by an earlier step.
  std::string recheck(const session::Binding& expected) {
    return message(context_proposal_ipc::recheck_proposal_requester(
        client(), kApp, services.load_identity, reference_record(), expected));
  }
};

TEST_F(ProposalBinding, TheRequesterMustStillHoldTheSameRegisteredBinding) {
  sign_in();
  // Taken before any record changes, so each row is compared with the authority of the unchanged
  // sign-in.
  const session::Binding expected = started_authority();
  using Records = std::function<void(Json & workspace, Json & devices, Json & sessions)>;
  // The expected sentence tells how far the recheck got. An unsuitable or absent role gets the
  // proposal's own sentence, a record that no longer fits the binding gets the mismatch sentence,
  // and a record that cannot be found is named as unavailable. The device key is compared as exact
  // text, so one added "=" already counts as another key. The session under test is the last entry
  // of its list, which is why the rows edit or erase that one.
  const struct {
    std::string name;
    Records change;
    std::string result;
  } rows[] = {
      {"unchanged owner", [](Json&, Json&, Json&) {}, "ok"},
      {"requester role", [](Json& w, Json&, Json&) { w["role"] = "requester"; }, "ok"},
      {"viewer role", [](Json& w, Json&, Json&) { w["role"] = "viewer"; },
       "Diagnosis proposal requester access changed."},
      {"no role", [](Json& w, Json&, Json&) { w.erase("role"); },
       "Diagnosis proposal requester access changed."},
      {"device revoked", [](Json&, Json& d, Json&) { d[0]["status"] = "revoked"; },
       "Terminal account, scope or device binding mismatch."},
      {"padded device key",
       [](Json&, Json& d, Json&) { d[0]["public_key"] = std::string(kPublicKey) + "="; },
       "Terminal account, scope or device binding mismatch."},
      {"session of another owner", [](Json&, Json&, Json& s) { s.back()["owner_id"] = "user-2"; },
       "Terminal account, scope or device binding mismatch."},
      {"schema version 2", [](Json& w, Json&, Json&) { w["schema_version"] = 2; },
       "Terminal account, scope or device binding mismatch."},
      {"device gone", [](Json&, Json& d, Json&) { d = Json::array(); },
       "Registered device unavailable."},
      {"session gone", [](Json&, Json&, Json& s) { s.erase(s.size() - 1); },
       "Registered session unavailable."},
  };
  for (const auto& row : rows) {
    // The changes edit the peer's records in place. Without this reset a row would inherit the
    // earlier ones, and the viewer role would still be there when the device rows run.
    reset_records();
    change_records(row.change);
    EXPECT_EQ(recheck(expected), row.result) << row.name;
  }
}

TEST_F(ProposalBinding, AViewerIsRememberedButRefusedAndAnotherAccountDiffers) {
  sign_in();
  const session::Binding expected = started_authority();
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_EQ(recheck(expected), "Diagnosis proposal requester access changed.");
  // The fresh authority was stored before the role refused it.
  auto remembered =
      client().check_offline_recording_authority(kOrigin, kTenant, kWorkspace, kDevice, kSession);
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(remembered) << message(remembered);
  // The binding still compares equal although the workspace now reports a viewer, so the role
  // alone caused the refusal above.
  EXPECT_TRUE(session::same_binding(*remembered, expected));

  reset_records();
  session::Binding older = expected;
  // The records are back to their first state here, so only the generation differs. It gets the
  // same sentence as a refused role.
  older.account_generation += 1;
  EXPECT_EQ(recheck(older), "Diagnosis proposal requester access changed.");
}

// The consent of a completed live diagnosis, as the peer reports it now.
using ProposalBindingConsent = LiveReviewTest;

TEST_F(ProposalBindingConsent, OnlyAConsumedConsentLetsTheProposalGoOn) {
  const auto check = [this] {
    return message(context_proposal_ipc::check_consumed_consent(
        client(), *diagnosis().local_request_owner, reference_record(), authority_, ticket_));
  };
  // Runs before anything is completed: the retained review alone is not enough, whatever the peer
  // would report about its consent.
  EXPECT_EQ(check(), "No completed diagnosis is retained.");
  complete_retained_diagnosis();
  // Read after the diagnosis completes. The intent in this proof is the one that the peer's
  // records below must repeat.
  const context_consent::ConsentProof proof = retained_consent();
  const std::string consent_id = proof.intent["consent_id"].get<std::string>();
  const std::uint64_t issued = proof.intent["issued_at"].get<std::uint64_t>();
  using tessaline::test_support::PolicyService;
  // Only "consumed" passes. The closed rows reuse the issue time as their closing time, while
  // "recorded" has none because it is still open.
  const struct {
    std::string state;
    std::optional<std::uint64_t> closed_at;
    std::string expected;
  } rows[] = {
      {"recorded", std::nullopt,
       "Read the exact consumed acknowledgement before preparing a diagnostic."},
      {"revoked", issued, "Read the exact consumed acknowledgement before preparing a diagnostic."},
      {"consumed", issued, "ok"},
  };
  for (const auto& row : rows) {
    // Replaces the peer's record under the same consent id before each check. The retained
    // diagnosis stays the same, so a different answer can come only from the state read back.
    peer.set_provider_consent(consent_id, peer_json(PolicyService::consent_record(
                                              proof.intent, row.state, issued, row.closed_at)));
    EXPECT_EQ(check(), row.expected) << row.state;
  }
  // A record of another intent is an error, not an uncertain outcome.
  Json other = proof.intent;
  // State, times and consent id match the row that passed, so the changed context id is the only
  // reason left for the error.
  other["context_id"] = "other";
  peer.set_provider_consent(
      consent_id, peer_json(PolicyService::consent_record(other, "consumed", issued, issued)));
  EXPECT_EQ(check(), "Consent outcome differs from the original request.");
}

TEST_F(ProposalBindingConsent, AConsentIdThatIsNoUuidAsksNothing) {
  complete_retained_diagnosis();
  {
    // The block releases the lock before the check below is handed the same owner.
    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    (*guard)->slot->acknowledgement->intent["consent_id"] = "consent-1";
  }
  // Drops the requests logged while the diagnosis was completed, so that the counts below cover
  // this check alone.
  peer.clear_requests();
  EXPECT_EQ(
      message(context_proposal_ipc::check_consumed_consent(
          client(), *diagnosis().local_request_owner, reference_record(), authority_, ticket_)),
      "Original consent identity unavailable.");
  EXPECT_EQ(requests_to("consent-1"), 0u);
  // Stronger than the line above: no request of another kind was sent either, so the id is refused
  // before the peer is contacted.
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace context_proposal_ipc_test
}  // namespace
}  // namespace tessaline::terminal::testing
