// One consented live request for the policy checks: a real shell on a real
// pseudo terminal that printed two lines, its live output compiled into a
// live context with the fixed local profile as destination, the review of
// that context with its diagnosis request begun, the consent intent signed
// with a device key, the local target snapshot of the session bound to the
// running shell, and a synchronized workspace policy with the documents of
// the test policy service, so that the service's preflight for the request
// allows.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/preflight.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal_provider/records/local_profile.h"
#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {

// The requester, the hosted target value and the preflight terms all take these ids, so device and
// session agree wherever they are compared.
inline const std::string kLiveDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kLiveSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kLiveBindingId = "16fd2706-8baf-433b-82eb-8c7fada847da";

// SetUp builds the request in dependency order, each step using the results of earlier ones. A
// failed ASSERT there ends it early; the test body is then skipped, but TearDown still runs.
// Derived tests vary the time, the answer or the expected state and leave the rest consistent.
class LiveOriginalTest : public SessionTest {
 protected:
  void SetUp() override {
    // Real time in whole seconds, read once. The fixture's other times are derived from it, such
    // as the binding's now_ - 10 and the policy's now_ + 180, so their distances stay fixed
    // however long the shell takes.
    now_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    // The account generation is loaded from the same counter that is later handed to
    // begin_diagnosis_request, so the two agree at the start.
    requester_ = session::Binding{"https://api.example.test",
                                  "tenant-1",
                                  "workspace-1",
                                  "owner-1",
                                  kLiveDevice,
                                  kLiveSession,
                                  account_->load()};
    auto started = start(requester_);
    ASSERT_TRUE(started) << ::tessaline::test_support::message(started);
    session_ = *started;
    auto attached = ipc::attach_session(*session_, false, view_.sender());
    ASSERT_TRUE(attached) << ::tessaline::test_support::message(attached);
    attachment_ = attached->id;
    // The shell receives the escapes as typed and its printf expands them; the final newline
    // submits the command. An echo of the command line shows a backslash and an n after "two", so
    // it cannot match the "two\r\n" awaited below, which comes from the terminal's newline
    // translation.
    const std::string script = "printf 'one\\ntwo\\n'\n";
    ASSERT_TRUE(session::write_session_input(
        *session_, attachment_,
        std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size())));
    // The shell runs on its own time, so the output must have arrived before the live output is
    // reread, or the context could lack the two lines.
    ASSERT_TRUE(view_.wait_for_output("two\r\n"));

    auto live = live_source::reread_live_output(host_, requester_, attachment_);
    ASSERT_TRUE(live) << ::tessaline::test_support::message(live);
    // The context's destination and the request review's destination come from the same function,
    // so both describe the same profile.
    auto reviewed = context::attach_destination_review(requester_, *live, destination());
    ASSERT_TRUE(reviewed) << ::tessaline::test_support::message(reviewed);
    auto review = terminal_provider::build_diagnosis_request_review(requester_, *reviewed,
                                                                    destination(), "Why?");
    ASSERT_TRUE(review) << ::tessaline::test_support::message(review);
    auto begun = diagnosis_request::begin_diagnosis_request(
        flight_, requester_, account_, review->review_id, std::chrono::seconds(120));
    ASSERT_TRUE(begun) << ::tessaline::test_support::message(begun);
    // begun is local to SetUp, so the guard moves to a member that keeps it until TearDown.
    cancel_guards_.push_back(std::move(begun->cancel_guard));
    // The context is copied, but the review and the request are moved. From here on they are read
    // through original_.
    original_ = std::make_shared<context_request_ownership::OriginalRequest>(
        context_request_ownership::OriginalRequest{*reviewed, std::move(*review),
                                                   std::move(begun->request)});
    ticket_ = {original_->review.review_id, original_->diagnosis->generation};

    // The consent is dated now_ and then signed with the fixed device key; the signed proof is
    // what the preflight receives.
    auto consent = context_provider_consent::review_provider_consent(*original_, now_);
    ASSERT_TRUE(consent) << ::tessaline::test_support::message(consent);
    auto proof = terminal_provider::sign_consent_intent(std::move(*consent), device_key());
    ASSERT_TRUE(proof) << ::tessaline::test_support::message(proof);
    consent_ = std::move(*proof);

    // The snapshot is read while the shell is still attached, since it joins the hosted target
    // value with the session running in host_.
    auto target = context_provider_policy::read_local_target_snapshot(host_, requester_,
                                                                      attachment_, target_value());
    ASSERT_TRUE(target) << ::tessaline::test_support::message(target);
    target_ = std::move(*target);
  }
  void TearDown() override {
    // The guards go before the sessions are shut down. Left to the members' destructors, they
    // would go after the shutdown instead.
    cancel_guards_.clear();
    session::shutdown_all_sessions(host_);
  }

  static terminal_provider::SelectedProfile destination() {
    return terminal_provider::SelectedProfile{terminal_provider::build_fixed_local_profile(), 7,
                                              "json"};
  }
  static terminal_identity::DeviceKey device_key() {
    std::array<std::uint8_t, 32> seed{};
    // The seed bytes run from 3 to 34, so every call gives the same key and signatures can be
    // compared between calls.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 3);
    return *terminal_identity::DeviceKey::from_seed(seed);
  }

  // The hosted API's local target of the session: binding and target.
  Json target_value() const {
    // The target nests tenant and workspace in a scope object, while the binding has them at its
    // top level. Ids, generation and owner must be kept equal in both halves when either is
    // edited.
    const Json scope = {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
    return Json{{"binding",
                 {{"schema_version", 2},
                  {"kind", "local_shell"},
                  {"tenant_id", "tenant-1"},
                  {"workspace_id", "workspace-1"},
                  {"binding_id", kLiveBindingId},
                  {"session_id", kLiveSession},
                  {"device_id", kLiveDevice},
                  {"owner_id", "owner-1"},
                  {"generation", 1},
                  {"created_at", now_ - 10}}},
                {"target",
                 {{"schema_version", 2},
                  {"kind", "local_shell"},
                  {"scope", scope},
                  {"binding_id", kLiveBindingId},
                  {"generation", 1},
                  {"actor_id", "owner-1"},
                  {"device_id", kLiveDevice},
                  {"session_id", kLiveSession},
                  {"classification", "development"}}},
                {"status", "current"}};
  }

  // The workspace policy as a synchronisation at now_ leaves it, usable for
  // three minutes.
  context_provider_policy::WorkspacePolicy workspace_policy() const {
    // The digests below are computed from these same two documents, so the state, the bundle and
    // the trust keys belong together. Changing a document after its digest is taken would break
    // that.
    const policy::TrustManifest trust = service_.policy_trust(scope_, 1, now_);
    const policy::Bundle bundle = service_.bundle(scope_, 1, now_);
    context_provider_policy::WorkspacePolicy synced;
    synced.outcome.state = {
        scope_, 1,   policy::digest_trust_manifest(trust), 1, policy::digest_policy_bundle(bundle),
        0,      now_};
    synced.outcome.code = "policy_current";
    synced.outcome.bundle = bundle;
    synced.outcome.expires_at = now_ + 180;
    synced.outcome.usable_policy = true;
    synced.roots = service_.policy_roots();
    synced.trust_keys = trust.keys;
    return synced;
  }

  // Read from the signed intent, so tests can place a time around the expiry without repeating the
  // consent's lifetime.
  std::uint64_t consent_expires_at() const {
    return consent_.intent["expires_at"].get<std::uint64_t>();
  }

  // The service's terms for this request at `now`, lasting until `expires`.
  ::tessaline::test_support::ProviderPreflightTerms terms(
      std::uint64_t now, std::uint64_t expires, std::string_view state = "recorded") const {
    ::tessaline::test_support::ProviderPreflightTerms t;
    t.scope = scope_;
    t.actor_id = "owner-1";
    t.device_id = kLiveDevice;
    t.intent = consent_.intent;
    // A recorded consent has no ending time. With any other state the record gets now_ as that
    // time too.
    t.consent = ::tessaline::test_support::PolicyService::consent_record(
        consent_.intent, state, now_,
        state == "recorded" ? std::nullopt : std::optional<std::uint64_t>(now_));
    // std::get throws if the snapshot holds another alternative; SetUp read a local target, which
    // this relies on.
    t.target = std::get<context_provider_policy::BoundLocalTargetSnapshot>(target_).record.target;
    // The documents stay dated now_ even when now is later, to match those that workspace_policy()
    // builds at now_.
    t.documents_at = now_;
    t.now = now;
    t.expires_at = expires;
    return t;
  }

  // The policy is rebuilt as of now_ on each call while now is the caller's, so a later now tests
  // an aging policy against an unchanged request.
  Result<context_provider_policy::PolicyOutcome> preflight(
      Json answer, std::uint64_t now, std::string_view expected = "recorded") const {
    return context_provider_policy::preflight_provider_request_policy(
        *original_, consent_, ticket_, workspace_policy(), target_, now, std::move(answer),
        expected);
  }

  std::uint64_t now_ = 0;
  // Must name the same tenant and workspace as requester_, since the policy documents are issued
  // for this scope.
  policy::Scope scope_{"tenant-1", "workspace-1"};
  session::Binding requester_;
  session::SessionHandle session_;
  RecordingView view_;
  std::string attachment_;
  std::shared_ptr<diagnosis_request::DiagnosisFlight> flight_ =
      std::make_shared<diagnosis_request::DiagnosisFlight>();
  // A vector, so the member can start empty and SetUp can move a guard in.
  std::vector<diagnosis_request::DiagnosisCancelGuard> cancel_guards_;
  std::shared_ptr<context_request_ownership::OriginalRequest> original_;
  context_request_ownership::ReviewTicket ticket_;
  context_consent::ConsentProof consent_;
  context_provider_policy::CheckedTargetSnapshot target_;
  ::tessaline::test_support::PolicyService service_;
};

}  // namespace tessaline::terminal::testing
