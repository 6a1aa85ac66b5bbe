// The diagnosis proposal of a completed live diagnosis against the hosted
// API peer: the device key the scope signs with registered for the device,
// the consent consumed, the session's target owned by the signed-in user.
// The product's preparation ends at the absent printf adapter; with an
// adapter double it reaches the delivery, which cannot read a live source
// again from the stores and ends the review, signs the request of a
// draft-only diagnosis of a pinned document with the device key, and
// refuses to stage a copy-only one, which ends the review too.
#include "src/terminal/context_actions/diagnosis_proposal.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/base64.h"
#include "platform/credential_store_memory.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal_identity/device_key.h"
#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context/graph_context_fixture.h"
#include "tests/terminal/context_actions/live_review_fixture.h"
#include "tests/terminal/diagnosis/review_request_signature.h"

namespace tessaline::terminal::testing {
namespace {
namespace diagnosis_proposal_test {

using ::tessaline::test_support::message;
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
    const capture_store::RecordingKeyScope keys_scope{
        authority_.origin, authority_.owner_id, authority_.tenant_id, authority_.workspace_id};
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
        peer_json(tessaline::test_support::PolicyService::consent_record(
            proof.intent, state, issued,
            state == "recorded" ? std::nullopt : std::optional<std::uint64_t>(issued))));
  }
  // The session's accepted target, its binding owned by `owner`.
  nlohmann::json session_target(const std::string& owner) const {
    Json target = remote_session_target(authority_, "https://db.example.test/api", "production");
    target["binding"]["owner_id"] = owner;
    return peer_json(target);
  }

  // A draft-only diagnosis of the retained review that cites the start of
  // its first item: what a proposal can be staged from.
  static void stage_draft(BoundDiagnosisCandidate& c,
                          const context_request_ownership::RetainedRequest& slot) {
    c.schema_version = 1;
    c.context_id = slot.original->context.context_id;
    c.source_content_digest = std::string(64, '4');
    c.payload_digest = slot.original->review.payload_digest;
    c.requested_model = slot.acknowledgement->intent["operation"]["model_id"].get<std::string>();
    c.reported_model = c.requested_model;
    BoundCitation citation;
    citation.quote = "first";
    citation.request_start_byte = 0;
    citation.request_end_byte = 5;
    citation.original.context_id = c.context_id;
    citation.original.source = {"source:1",           0, std::string(64, '1'), std::string(64, '2'),
                                std::string(64, '3'), 40};
    c.proposal_draft = BoundDraft{"VAREX_REVIEW_OK", "the notes name it", {citation}};
    c.citation_basis = "request_projection";
    c.proposal_state = "draft_only_not_staged";
  }

  // The completed diagnosis of a pinned document's review, left as `edit`
  // makes it, its consent consumed.
  void complete_document_diagnosis(const CandidateEdit& edit) {
    context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
    retain_document_review();
    complete_retained_diagnosis(edit);
    consume_consent("consumed");
  }

  crypto::Ed25519PublicKey enrolled_key() const {
    crypto::Ed25519PublicKey key{};
    const auto bytes = base64url_decode(enrolled_);
    if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }

  Result<Json> proposal_of(const platform::PrintfDiagnostic& adapter,
                           const ipc::HumanSelection& selection = {kProposalId, 60, 65'536}) {
    const proposal::ProposalServices prepare_services{
        client(),    diagnosis(),     kApp,   services.load_identity, *identity_services,
        data.path(), &recording_keys, adapter};
    return proposal::prepare_inference_proposal(prepare_services, reference_record(), ticket_,
                                                selection);
  }
  std::string prepare(const platform::PrintfDiagnostic& adapter,
                      const ipc::HumanSelection& selection = {kProposalId, 60, 65'536}) {
    return message(proposal_of(adapter, selection));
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
    auto held = context_consent::begin_diagnostic_preparation(diagnosis().live_guard_flags);
    ASSERT_TRUE(held) << message(held);
    EXPECT_EQ(prepare(), "Another diagnostic preparation is still finishing.");
  }
  // Nothing was delivered: the completed diagnosis is still retained.
  EXPECT_EQ(prepare(), "The printf diagnostic adapter is unavailable on this platform.");
}

TEST_F(ProposalAction, GraphFactsTheApiLacksOrCannotServeLeaveThePreparationGoing) {
  constexpr const char* kServed = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c81";
  constexpr const char* kUnknown = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c82";
  constexpr const char* kOffline = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c83";
  constexpr const char* kLater = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c84";
  constexpr const char* kFailing = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c85";
  const auto serve = [this](const char* revision_id) {
    peer.set_target_revision(revision_id,
                             peer_json(graph_context::graph_response(graph_context::graph_revision(
                                 Json::array({graph_context::graph_fact(
                                     "aaaaaaaa-0000-4000-8000-000000000001", "web-01")}),
                                 revision_id))));
  };
  serve(kServed);
  serve(kLater);
  peer.set_target_revision_offline(kOffline);
  peer.route(
      "GET",
      std::string(R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/targets/revisions/)") + kFailing,
      [](const httplib::Request&, httplib::Response& response) {
        tessaline::test_support::hosted_api::reply(response, 500, {{"error", "internal"}});
      });
  const auto cite = [this](std::vector<const char*> revisions) {
    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    auto& sources = (*guard)->slot->completed->context.request.sources;
    std::erase_if(sources, [](const context::ContextSource& source) {
      return std::holds_alternative<context::GraphSelection>(source);
    });
    for (const char* revision_id : revisions)
      sources.push_back(context::GraphSelection{revision_id, "web-01"});
  };
  const std::string adapter_absent =
      "The printf diagnostic adapter is unavailable on this platform.";
  // A revision the API does not know gives its source no projection; one
  // it cannot serve stops the gathering, and the preparation goes on.
  cite({kServed, kUnknown, kServed, kOffline, kLater});
  EXPECT_EQ(prepare(), adapter_absent);
  EXPECT_EQ(requests_to(std::string("/targets/revisions/") + kServed), 1u);
  EXPECT_EQ(requests_to(std::string("/targets/revisions/") + kUnknown), 1u);
  EXPECT_EQ(requests_to(std::string("/targets/revisions/") + kOffline), 1u);
  EXPECT_EQ(requests_to(std::string("/targets/revisions/") + kLater), 0u);
  // Any other refusal of the API ends the preparation.
  cite({kFailing});
  EXPECT_EQ(prepare(), "Terminal metadata request denied (500).");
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
      {"another role",
       [this] { change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; }); },
       "Diagnosis proposal requester access changed."},
      // The requester check reads the listing through the loader, which
      // agrees with it; the key the scope signs with now is another.
      {"the workspace lists another key for the device",
       [this] {
         std::array<std::uint8_t, 32> seed{};
         seed.fill(5);
         enrolled_ = terminal_identity::DeviceKey::from_seed(seed)->public_key_text();
         change_records([this](Json&, Json& d, Json&) { d[0]["public_key"] = enrolled_; });
       },
       "Original enrolled device key changed."},
  };
  const std::string signing_key = enrolled_;
  const std::string target_route = "/sessions/" + std::string(kSession) + "/target";
  for (const auto& row : rows) {
    const std::size_t targets_before = requests_to(target_route);
    row.change();
    EXPECT_EQ(prepare(), row.answer) << row.name;
    if (row.answer != "Diagnosis proposal session changed.") {
      // Refused before the session's target is read.
      EXPECT_EQ(requests_to(target_route), targets_before) << row.name;
    }
    enrolled_ = signing_key;
    change_records([this](Json& w, Json& d, Json&) {
      w["role"] = "owner";
      d[0]["public_key"] = enrolled_;
    });
    consume_consent("consumed");
    peer.set_session_target(std::string(kSession), session_target("user-1"));
  }
}

// The key that signs is the signed-in account's: when the account signed in
// now is another one than the diagnosis's, even one with a key of its own
// on this device, the preparation ends before anything is signed.
TEST_F(ProposalPreparation, AnotherSignedInAccountsKeyNeverSigns) {
  // The requester check still finds the device listed for user-1.
  services.load_identity = [this](desktop_api::DesktopApiClient&, std::string_view,
                                  std::string_view, const policy::Scope&,
                                  bool) -> Result<terminal_identity::DeviceIdentity> {
    return terminal_identity::DeviceIdentity{"user-1", enrolled_};
  };
  ASSERT_EQ(prepare(), "The printf diagnostic adapter is unavailable on this platform.");
  peer.route("GET", "/api/auth/me", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(nlohmann::json{{"user", {{"id", "user-2"}}}}.dump(), "application/json");
  });
  ASSERT_TRUE(terminal_identity::fetch_app_identity(*identity_services, kOrigin, scope(), true));
  const std::string target_route = "/sessions/" + std::string(kSession) + "/target";
  const std::size_t targets_before = requests_to(target_route);
  EXPECT_EQ(prepare(), "Diagnosis proposal account changed.");
  EXPECT_EQ(requests_to(target_route), targets_before);
}

TEST_F(ProposalPreparation, BeyondTheAdapterALiveDiagnosisEndsItsReview) {
  // A live source is read again only by its session owner, never from the
  // stores, so the delivery refuses it and drops the review.
  const FoundExecutable adapter;
  EXPECT_EQ(prepare(adapter), "Live sources require a fresh native terminal reread.");
  EXPECT_EQ(prepare(adapter), "No completed diagnosis is retained.");
}

}  // namespace diagnosis_proposal_test
}  // namespace
}  // namespace tessaline::terminal::testing

namespace tessaline::terminal::testing {
namespace {
namespace diagnosis_proposal_test {

using ::tessaline::test_support::message;

TEST_F(ProposalPreparation, ADraftOnlyDiagnosisBecomesARequestSignedByTheDeviceKey) {
  complete_document_diagnosis(stage_draft);
  const FoundExecutable adapter;
  const auto reply = proposal_of(adapter);
  ASSERT_TRUE(reply) << message(reply);
  EXPECT_TRUE(signed_review_request(*reply, enrolled_key()));
  const Json& request = (*reply)["request"];
  EXPECT_EQ(request["diagnosis"]["kind"], "native_diagnosis_reference");
  EXPECT_EQ(request["diagnosis"]["review_id"], ticket_.review_id);
  EXPECT_EQ(request["diagnosis"]["consent_id"], retained_consent().intent["consent_id"]);
  EXPECT_EQ(request["target_binding_id"], kBindingId);
  EXPECT_EQ(request["executable_digest"], std::string(64, '8'));
  // The review stays for another proposal.
  EXPECT_EQ(message(context_request_ownership::check_completed_diagnosis_ticket(
                *diagnosis().local_request_owner, authority_, ticket_)),
            "ok");
}

TEST_F(ProposalPreparation, ACopyOnlyDiagnosisIsNeverStagedAndItsReviewEnds) {
  // Every source reads again as reviewed: only the diagnosis's copy-only
  // suggestions refuse it, and the review is dropped.
  complete_document_diagnosis([](BoundDiagnosisCandidate& c, const auto& slot) {
    stage_draft(c, slot);
    c.copy_only_suggestions.emplace();
  });
  const FoundExecutable adapter;
  EXPECT_EQ(prepare(adapter), "Copy-only live diagnosis cannot be staged.");
  EXPECT_EQ(prepare(adapter), "No completed diagnosis is retained.");
}

}  // namespace diagnosis_proposal_test
}  // namespace
}  // namespace tessaline::terminal::testing
