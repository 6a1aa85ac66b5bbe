// A consented live request of a real shell retained by the client's request
// owner, against the hosted API peer: the signed-in account's registered
// session running a shell that printed two lines, its live review with the
// fixed local profile retained and acknowledged with a signed consent, the
// peer serving the session's local target and a registry with that profile,
// and the live request policy's services over a credential store and data
// directory of the test's own. A test may retain instead a review of a
// pinned document in the scope's stores, under a recording key of its own,
// for the local profile or a hosted one.
#pragma once

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "platform/credential_store_memory.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/context_actions/context_store_actions.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal_provider/records/local_profile.h"
#include "src/terminal_provider/records/registry.h"
#include "tests/support/result_message.h"
#include "tests/terminal/session/session_fixture.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {

inline constexpr const char* kBindingId = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The 7 is the registry generation that LiveReviewTest::SetUp serves. The two must change
// together, or a review built here names a generation the peer does not hold.
inline terminal_provider::SelectedProfile local_destination() {
  return {terminal_provider::build_fixed_local_profile(), 7, "json"};
}

// A hosted provider of the same registry generation: the one kind of
// provider a policy lets a request of a remote target reach.
inline terminal_provider::SelectedProfile hosted_destination() {
  // The registry served by LiveReviewTest::SetUp lists only the local profile, so this one is not
  // in it until a test serves another registry.
  terminal_provider::Model model{
      "openai/gpt-4o", "https://api.openai.com/v1", {true, true, false}, {}};
  model.router_endpoint_slug = "openai/azure";
  return {terminal_provider::Profile{1,
                                     "router",
                                     "openrouter",
                                     "Router",
                                     std::string(terminal_provider::kRouterApiEndpoint),
                                     {model}},
          7, "json"};
}

inline constexpr const char* kAcceptedRevisionId = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";

// The session's accepted remote target, as the hosted API records it.
inline Json remote_session_target(const session::Binding& a, std::string_view endpoint,
                                  std::string_view classification) {
  // The identities come from the given binding and the endpoint is written into both halves from
  // one argument, so binding and target agree unless a caller edits the result. The proposal tests
  // do that with owner_id to make a target of another owner.
  return Json{{"binding",
               {{"schema_version", 1},
                {"tenant_id", a.tenant_id},
                {"workspace_id", a.workspace_id},
                {"binding_id", kBindingId},
                {"session_id", a.session_id},
                {"device_id", a.device_id},
                {"owner_id", a.owner_id},
                {"generation", 4},
                {"accepted_revision_id", kAcceptedRevisionId},
                {"asset_id", "asset-1"},
                {"endpoint", endpoint},
                {"created_at", 1'700'000'000}}},
              {"target",
               {{"scope", {{"tenant_id", a.tenant_id}, {"workspace_id", a.workspace_id}}},
                {"revision_id", kBindingId},
                {"asset_id", "asset-1"},
                {"endpoint", endpoint},
                {"accepted", true},
                {"classification", classification}}},
              {"status", "current"}};
}

// The peer takes plain nlohmann::json, so the value crosses over as text. Its default object type
// sorts keys, so the member order of the input is not kept.
inline nlohmann::json peer_json(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// A shell of the authority's session attached by `view` that has printed
// the two lines "one" and "two".
inline void start_printing_shell(session::Host& host, const session::Binding& authority,
                                 std::shared_ptr<const std::atomic<std::uint64_t>> account,
                                 RecordingView& view, session::SessionHandle& session,
                                 std::string& attachment) {
  // The assertions need a void function, which is why the session and attachment come back through
  // references. A failure returns from here only; the caller has to check for it before using
  // either one.
  auto started = session::start_local_session(
      host, {.binding = authority, .account = std::move(account), .command = shell_command()});
  ASSERT_TRUE(started) << ::tessaline::test_support::message(started);
  session = *started;
  // The view is attached before anything is typed: the write below needs the attachment's id, and
  // the view has to be there to receive the output.
  auto attached = ipc::attach_session(*session, false, view.sender());
  ASSERT_TRUE(attached) << ::tessaline::test_support::message(attached);
  attachment = attached->id;
  // The shell receives a backslash and an n for each inner line end, which printf expands. Only
  // the last newline is a real one, and it submits the command.
  const std::string script = "printf 'one\\ntwo\\n'\n";
  ASSERT_TRUE(session::write_session_input(
      *session, attachment,
      std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size())));
  // The terminal turns each printed newline into a carriage return and newline. The echoed command
  // has a backslash after "two", so it cannot match this text; only the output of printf ends the
  // wait.
  ASSERT_TRUE(view.wait_for_output("two\r\n"));
}

// The live request policy's services over the test's credential store,
// policy state lock and data directory.
inline context_live_policy::LivePolicyServices live_policy_services_over(
    session::Host& host, desktop_api::DesktopApiClient& client,
    const diagnosis_owners::DiagnosisOwners& owners,
    const binding::DeviceIdentityLoader& load_identity, platform::CredentialStoreCell& cell,
    terminal_distribution::PolicyStateLock& state_lock, std::filesystem::path data) {
  // Device identity and policy state share one credential cell, so what either stores there is
  // visible to the other, and to a second set of services built over the same cell.
  return context_live_policy::LivePolicyServices{
      .host = host,
      .client = client,
      .owners = owners,
      .application_identifier = kApp,
      .load_identity = load_identity,
      .sync = terminal_distribution::PolicySyncServices{
          .identity =
              terminal_identity::IdentityServices{
                  .client = client, .application_identifier = kApp, .credentials = cell},
          .state =
              terminal_distribution::PolicyStateServices{
                  .credentials = cell, .lock = state_lock, .before_step = {}},
          .data_directory = [data](std::string_view) -> Result<std::filesystem::path> {
            // The application identifier is ignored and the path is captured by value, so the
            // function stays usable after this call returns and always leads to the test's own
            // directory.
            return data;
          }}};
}

class LiveReviewTest : public TerminalCommandTest {
 protected:
  void SetUp() override {
    TerminalCommandTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in();
    authority_ = started_authority();
    // This checks for any failure, not just a fatal one. started_authority returns a value, and
    // googletest's fatal assertions work only in void functions, so trouble there may be recorded
    // as non-fatal.
    if (HasFailure()) return;
    peer.set_local_target(kSession, kDevice, local_target(1));
    // Generation 7 is the one local_destination names, and its profile is the only one listed.
    peer.set_provider_registry(peer_json(
        records::write_json(terminal_provider::Registry{{local_destination().profile}, 7})));
    // This comes last, so a fatal failure inside it needs no check here: googletest then skips the
    // test body. A derived SetUp still has to check before it goes on.
    start_live_review();
  }
  // googletest runs this even when SetUp stopped early, so there may be no retained request and no
  // session. The request is dropped and the sessions are shut down before the base teardown, while
  // the host and the diagnosis owners are still there to use.
  void TearDown() override {
    context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
    session::shutdown_all_sessions(host());
    TerminalCommandTest::TearDown();
  }

  // One generation argument fills both binding and target, so a test can move the target to a new
  // generation, say from 1 to 2, without the two halves disagreeing.
  nlohmann::json local_target(std::uint64_t generation) const {
    const nlohmann::json scope = {{"tenant_id", kTenant}, {"workspace_id", kWorkspace}};
    return {{"binding",
             {{"schema_version", 2},
              {"kind", "local_shell"},
              {"tenant_id", kTenant},
              {"workspace_id", kWorkspace},
              {"binding_id", kBindingId},
              {"session_id", kSession},
              {"device_id", kDevice},
              {"owner_id", "user-1"},
              {"generation", generation},
              {"created_at", 1'700'000'000}}},
            {"target",
             {{"schema_version", 2},
              {"kind", "local_shell"},
              {"scope", scope},
              {"binding_id", kBindingId},
              {"generation", generation},
              {"actor_id", "user-1"},
              {"device_id", kDevice},
              {"session_id", kSession},
              {"classification", "development"}}},
            {"status", "current"}};
  }

  // A shell that printed two lines, its live review retained by the
  // client's owner and acknowledged with a signed consent.
  void start_live_review() {
    start_printing_shell(host(), authority_, client().account_counter(), view_, session_,
                         attachment_);
    // The helper's assertions return only from the helper, and the steps below need the session
    // and attachment it sets.
    if (::testing::Test::HasFatalFailure()) return;

    // The review is built from what the host holds for this attachment, not from what the view
    // recorded. Each step then feeds the next: output, context with a destination, request review,
    // begun request, retained request.
    auto live = live_source::reread_live_output(host(), authority_, attachment_);
    ASSERT_TRUE(live) << ::tessaline::test_support::message(live);
    auto reviewed = context::attach_destination_review(authority_, *live, local_destination());
    ASSERT_TRUE(reviewed) << ::tessaline::test_support::message(reviewed);
    auto review = terminal_provider::build_diagnosis_request_review(authority_, *reviewed,
                                                                    local_destination(), "Why?");
    ASSERT_TRUE(review) << ::tessaline::test_support::message(review);
    // The request is begun under the review's id, so this has to come before the review is moved
    // into the owner below.
    auto begun = diagnosis_request::begin_diagnosis_request(
        diagnosis().diagnosis_flight, authority_, client().account_counter(), review->review_id,
        std::chrono::seconds(120));
    ASSERT_TRUE(begun) << ::tessaline::test_support::message(begun);
    // The cancel guard is handed over with the request; left in `begun`, it would be destroyed
    // when this function returns.
    auto retained = context_request_ownership::retain_local_request_review(
        diagnosis().local_request_owner, std::move(*reviewed), std::move(*review),
        std::move(begun->request), std::move(begun->cancel_guard));
    ASSERT_TRUE(retained) << ::tessaline::test_support::message(retained);
    // Later calls name the retained request by this id and generation, so both are taken from the
    // owner's reply and not made up here.
    ticket_ = {(*retained)["ticket"]["review_id"].get<std::string>(),
               (*retained)["ticket"]["generation"].get<std::uint64_t>()};

    // The lock is held until the function returns and protects the slot reference. It is taken
    // only after the request is retained, and nothing below may call a helper that locks the same
    // state, such as retained_consent().
    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    auto& slot = *(*guard)->slot;
    const std::uint64_t now = *context_provider_consent::read_policy_clock();
    auto consent = context_provider_consent::review_provider_consent(*slot.original, now);
    ASSERT_TRUE(consent) << ::tessaline::test_support::message(consent);
    // A fixed seed gives the same signing key on every run, and retain_document_review signs with
    // the same one.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    auto proof = terminal_provider::sign_consent_intent(
        std::move(*consent), *terminal_identity::DeviceKey::from_seed(seed));
    ASSERT_TRUE(proof) << ::tessaline::test_support::message(proof);
    // The proof is put straight into the slot, so tests begin with an acknowledged request without
    // going through the acknowledgement action.
    slot.acknowledgement = std::move(*proof);
  }

  using CandidateEdit = std::function<void(BoundDiagnosisCandidate&,
                                           const context_request_ownership::RetainedRequest&)>;

  // Completes the retained request's diagnosis as the local delivery does
  // and keeps a completed diagnosis of it, as `edit` leaves the candidate.
  void complete_retained_diagnosis(const CandidateEdit& edit = {}) {
    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    // A request must already be retained, by start_live_review or retain_document_review, because
    // everything below works on its slot.
    auto& slot = *(*guard)->slot;
    // The attempt is started before the request is completed, and it stays alive until the end of
    // this function.
    auto attempt = diagnosis_request::start_diagnosis_attempt(slot.diagnosis);
    ASSERT_TRUE(attempt);
    ASSERT_TRUE(diagnosis_request::complete_diagnosis_request(slot.diagnosis, authority_));
    BoundDiagnosisCandidate candidate;
    candidate.binding = authority_;
    candidate.review_id = ticket_.review_id;
    // This generation is read from the running request itself, not from the ticket.
    candidate.runtime_generation = slot.diagnosis->generation;
    candidate.source_check_state = std::string(diagnosis_request::kAuthenticatedSourcesRechecked);
    candidate.destination = local_destination();
    // The edit runs after the defaults are set, so it can override any of them, and it can read
    // the retained review and consent from the slot. The default argument is an empty function,
    // which would throw if called, hence the test.
    if (edit) edit(candidate, slot);
    // The snapshot is taken after complete_diagnosis_request, so it records the request as
    // completed. Taken earlier, it would describe one still under way.
    slot.completed = std::make_shared<context_request_ownership::CompletedDiagnosis>(
        context_request_ownership::CompletedDiagnosis{
            std::move(candidate), slot.original->context,
            diagnosis_request::snapshot_diagnosis_request(*slot.diagnosis)});
  }
  // A pinned document of two lines reviewed for `destination`, its request
  // retained by the client's owner and acknowledged with a consent signed
  // by the seed-9 key.
  void retain_document_review(
      const terminal_provider::SelectedProfile& destination = local_destination()) {
    // SetUp has already retained a live review by the time a test can call this; the proposal
    // tests clear that one first.
    const capture_store::RecordingKeyScope scope{authority_.origin, authority_.owner_id,
                                                 authority_.tenant_id, authority_.workspace_id};
    auto key = recording_keys.open(kApp, scope, data.path() / "terminal-keys", true);
    ASSERT_TRUE(key) << ::tessaline::test_support::message(key);
    const std::string digest = *capture_store::digest_recording_key_scope(scope);
    // These paths are built by hand from the scope's digest, while the import below is given only
    // the data directory. Both must lead to the same folders, or compile_context would not find
    // the document just pinned.
    const context::ContextStores stores{data.path() / "terminal-recordings" / digest,
                                        data.path() / "terminal-context-documents" / digest,
                                        data.path() / "terminal-contexts" / digest};
    // Binary mode keeps the newlines as single bytes on every platform. The stream is a temporary
    // that closes at the end of the statement, so the text is on disk before the import reads it.
    const std::filesystem::path file = documents.path() / "notes.txt";
    std::ofstream(file, std::ios::binary) << "first line\nsecond line\n";
    // The import runs directly with its file already selected, so no dialog is involved. It gets
    // the same key store and application identifier as the key opened above.
    context_store_actions::ContextStoreRequest pin;
    pin.binding = authority_;
    pin.account_generation = authority_.account_generation;
    pin.account = client().account_counter();
    pin.data_directory = data.path();
    pin.application_identifier = kApp;
    pin.keys = &recording_keys;
    pin.action = ipc::context_action::ImportDocument{records::DocumentKind::file};
    pin.selected_document = file;
    auto pinned = context_store_actions::run_context_store_action(pin);
    ASSERT_TRUE(pinned) << ::tessaline::test_support::message(pinned);
    const std::string document = (*pinned)["document"]["document_id"].get<std::string>();

    // This is a view of the key's bytes and not a copy, so `key` has to outlive both the
    // compilation and the review.
    const std::span<const std::uint8_t> master(*key);
    auto compiled = context::compile_context(
        stores, authority_, master,
        context::ContextRequest{{context::DocumentSelection{document, 1, 2}}, 65'536, 65'536}, {});
    ASSERT_TRUE(compiled) << ::tessaline::test_support::message(compiled);
    auto attached = context::attach_destination_review(authority_, *compiled, destination);
    ASSERT_TRUE(attached) << ::tessaline::test_support::message(attached);
    // Unlike the live review, this one is given the stores and the master key, since its source is
    // a stored document. The destination must be the one attached just above.
    auto review = terminal_provider::require_sources_for_request_review(
        stores, authority_, master, *attached, destination, "Why?", {});
    ASSERT_TRUE(review) << ::tessaline::test_support::message(review);
    auto begun = diagnosis_request::begin_diagnosis_request(
        diagnosis().diagnosis_flight, authority_, client().account_counter(), review->review_id,
        std::chrono::seconds(120));
    ASSERT_TRUE(begun) << ::tessaline::test_support::message(begun);
    auto retained = context_request_ownership::retain_local_request_review(
        diagnosis().local_request_owner, std::move(*attached), std::move(*review),
        std::move(begun->request), std::move(begun->cancel_guard));
    ASSERT_TRUE(retained) << ::tessaline::test_support::message(retained);
    // This replaces the live review's ticket, so authorize() and later completions refer to the
    // document review. The attachment is still that of the shell.
    ticket_ = {(*retained)["ticket"]["review_id"].get<std::string>(),
               (*retained)["ticket"]["generation"].get<std::uint64_t>()};

    auto guard = diagnosis().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    auto& slot = *(*guard)->slot;
    // The consent is drawn from the retained original, so it covers whichever destination the
    // caller passed, local or hosted.
    auto consent = context_provider_consent::review_provider_consent(
        *slot.original, *context_provider_consent::read_policy_clock());
    ASSERT_TRUE(consent) << ::tessaline::test_support::message(consent);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    auto proof = terminal_provider::sign_consent_intent(
        std::move(*consent), *terminal_identity::DeviceKey::from_seed(seed));
    ASSERT_TRUE(proof) << ::tessaline::test_support::message(proof);
    slot.acknowledgement = std::move(*proof);
  }

  context_consent::ConsentProof retained_consent() {
    // The proof is returned by value and can be used after the lock is gone. If the lock fails, or
    // there is no slot or no acknowledgement, the result is an empty proof, so a caller that reads
    // fields of its intent needs an acknowledged request first.
    auto guard = diagnosis().local_request_owner->state.lock();
    return guard && (*guard)->slot && (*guard)->slot->acknowledgement
               ? *(*guard)->slot->acknowledgement
               : context_consent::ConsentProof{};
  }

  context_live_policy::LivePolicyServices live_services() {
    return live_policy_services_over(host(), client(), diagnosis(), services.load_identity, cell,
                                     state_lock, data.path());
  }
  // The binding, attachment and ticket are read from the fixture at the time of the call, so a
  // test can change one of them beforehand to authorize with a stale or foreign value.
  Result<context_live_policy::LivePolicyAuthorization> authorize() {
    return context_live_policy::authorize_live_request_policy(live_services(), reference_record(),
                                                              authority_, attachment_, ticket_);
  }
  // Runs `change` once, while the peer answers the authorization request.
  void during_authorization(std::function<void()> change) {
    // The flag is set before the change runs, so a matching request caused by the change itself
    // does not start it again. Copies of the hook share the flag through the pointer. A GET of the
    // same path does not trigger it.
    peer.set_request_hook([change, done = std::make_shared<bool>(false)](const auto& request) {
      if (!*done && request.method == "POST" && request.path.ends_with("/policy")) {
        *done = true;
        change();
      }
    });
  }

  std::shared_ptr<platform::MemoryCredentialStore> keys =
      std::make_shared<platform::MemoryCredentialStore>();
  // Every load returns the same store, so credentials persist across the service sets that
  // live_services() builds anew on each call.
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return keys; }};
  terminal_distribution::PolicyStateLock state_lock;
  tessaline::test_support::TempDir data;
  platform::MemoryCredentialStore recording_credentials;
  // This is built from recording_credentials, so it must stay declared after it: members are
  // constructed in declaration order and destroyed in reverse.
  capture_store::RecordingKeyStore recording_keys{recording_credentials};
  // Files to import live apart from the data directory, so a source file is never mixed with the
  // stores' own files.
  tessaline::test_support::TempDir documents;
  session::Binding authority_;
  session::SessionHandle session_;
  RecordingView view_;
  std::string attachment_;
  context_request_ownership::ReviewTicket ticket_;
};

}  // namespace tessaline::terminal::testing
