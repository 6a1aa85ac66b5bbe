// The diagnosis proposal of a completed live diagnosis against the hosted
// API peer: the device key the scope signs with registered for the device,
// the consent consumed, the session's target owned by the signed-in user.
// The product's preparation ends at the absent printf adapter; with an
// adapter double it reaches the delivery, which cannot read a live source
// again from the stores and ends the review, and refuses to stage the
// copy-only diagnosis of a pinned document, which ends the review too.
#include "src/terminal/diagnosis_proposal.h"

#include <functional>
#include <optional>
#include <string>

#include "platform/credential_store_memory.h"
#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"
#include "tests/terminal/commands/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {

using ::tessaline::testing::message;
namespace proposal = diagnosis_proposal;

class FoundExecutable : public platform::PrintfDiagnostic {
 public:
  Result<std::string> inspect() const override { return std::string(64, '8'); }
};

class ProposalPreparation : public LiveReviewTest {
 protected:
  void SetUp() override {
    LiveReviewTest::SetUp();
    if (HasFatalFailure()) return;
    identity_services.emplace(terminal_identity::IdentityServices{
        .client = client(), .application_identifier = kApp, .credentials = cell});
    auto identity =
        terminal_identity::fetch_app_identity(*identity_services, kOrigin, scope(), true);
    ASSERT_TRUE(identity) << message(identity);
    enrolled_ = identity->device_key.public_key_text();
    change_records([this](Json&, Json& d, Json&) { d[0]["public_key"] = enrolled_; });
    services.load_identity = [this](desktop_api::DesktopApiClient& c, std::string_view,
                                    std::string_view origin, const policy::Scope&,
                                    bool) -> Result<terminal_identity::DeviceIdentity> {
      const Json me = TRY(desktop_api::terminal_metadata_request(c, origin, "/api/auth/me",
                                                                 std::nullopt, std::nullopt));
      return terminal_identity::DeviceIdentity{me["user"]["id"].get<std::string>(), enrolled_};
    };
    const capture_store::RecordingKeyScope keys_scope{authority_.origin, authority_.owner_id,
                                                      authority_.tenant_id,
                                                      authority_.workspace_id};
    ASSERT_TRUE(recording_keys.open(kApp, keys_scope, data.path() / "terminal-keys", true));
    complete_retained_diagnosis();
    consume_consent("consumed");
    peer.set_session_target(std::string(kSession), session_target("user-1"));
  }

  static policy::Scope scope() { return {kTenant, kWorkspace}; }

  void consume_consent(const std::string& state) {
    const context_consent::ConsentProof proof = retained_consent();
    const std::uint64_t issued = proof.intent["issued_at"].get<std::uint64_t>();
    peer.set_provider_consent(
        proof.intent["consent_id"].get<std::string>(),
        peer_json(tessaline::testing::PolicyService::consent_record(
            proof.intent, state, issued,
            state == "recorded" ? std::nullopt : std::optional<std::uint64_t>(issued))));
  }
  static nlohmann::json session_target(const std::string& owner) {
    return {{"binding", {{"owner_id", owner}, {"session_id", kSession}}},
            {"target", {{"endpoint", "https://db.example.test/api"}}},
            {"status", "current"}};
  }

  std::string prepare(const platform::PrintfDiagnostic& adapter,
                      const ipc::HumanSelection& selection = {kProposalId, 60, 65'536}) {
    const proposal::ProposalServices prepare_services{
        client(), kApp, services.load_identity, *identity_services, data.path(), &recording_keys,
        adapter};
    return message(
        proposal::prepare_inference_proposal(prepare_services, reference_record(), ticket_,
                                             selection));
  }
  std::string prepare() { return prepare(platform::system_printf_diagnostic()); }

  static constexpr const char* kProposalId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Built once the client exists.
  std::optional<terminal_identity::IdentityServices> identity_services;
  std::string enrolled_;
};

// The arm's own gates: the selection, then the one preparation at a time.
class ProposalAction : public ProposalPreparation {};

TEST_F(ProposalAction, TheProductsPreparationEndsAtTheAbsentAdapter) {
  EXPECT_EQ(prepare(), "The printf diagnostic adapter is unavailable on this platform.");
  EXPECT_EQ(prepare(platform::system_printf_diagnostic(), {kProposalId, 0, 65'536}),
            "Diagnostic selection invalid.");
  {
    auto held = context_consent::begin_diagnostic_preparation(client().live_guard_flags);
    ASSERT_TRUE(held) << message(held);
    EXPECT_EQ(prepare(), "Another diagnostic preparation is still finishing.");
  }
  // Nothing was delivered: the completed diagnosis is still retained.
  EXPECT_EQ(prepare(), "The printf diagnostic adapter is unavailable on this platform.");
}

TEST_F(ProposalPreparation, AMovedBindingEndsThePreparationBeforeTheAdapter) {
  const struct {
    std::string name;
    std::function<void()> change;
    std::string answer;
  } rows[] = {
      {"session target of another owner",
       [this] { peer.set_session_target(std::string(kSession), session_target("user-2")); },
       "Diagnosis proposal session changed."},
      {"consent only recorded", [this] { consume_consent("recorded"); },
       "Read the exact consumed acknowledgement before preparing a diagnostic."},
      {"another role", [this] { change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; }); },
       "Diagnosis proposal requester access changed."},
  };
  for (const auto& row : rows) {
    row.change();
    EXPECT_EQ(prepare(), row.answer) << row.name;
    change_records([](Json& w, Json&, Json&) { w["role"] = "owner"; });
    consume_consent("consumed");
    peer.set_session_target(std::string(kSession), session_target("user-1"));
  }
}

TEST_F(ProposalPreparation, BeyondTheAdapterALiveDiagnosisEndsItsReview) {
  // A live source is read again only by its session owner, never from the
  // stores, so the delivery refuses it and drops the review.
  const FoundExecutable adapter;
  EXPECT_EQ(prepare(adapter), "Live sources require a fresh native terminal reread.");
  EXPECT_EQ(prepare(adapter), "No completed diagnosis is retained.");
}

}  // namespace
}  // namespace tessaline::terminal::testing

namespace tessaline::terminal::testing {
namespace {

using ::tessaline::testing::message;

TEST_F(ProposalPreparation, ADiagnosisOfTheLocalSendIsCopyOnlyAndItsReviewEnds) {
  // Every source reads again as reviewed; the diagnosis came from the one
  // (local, live) send, whose answer may be copied but never staged.
  context_request_ownership::clear_retained_request(*client().local_request_owner);
  retain_document_review();
  complete_retained_diagnosis();
  consume_consent("consumed");
  const FoundExecutable adapter;
  EXPECT_EQ(prepare(adapter), "Copy-only live diagnosis cannot be staged.");
  EXPECT_EQ(prepare(adapter), "No completed diagnosis is retained.");
}

}  // namespace
}  // namespace tessaline::terminal::testing
