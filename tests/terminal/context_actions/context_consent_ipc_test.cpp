// The consent step and its source recheck against the hosted API peer on
// the development port: a saved context of graph facts from two target
// revisions, reviewed and retained by the client's request owner, its
// recording key in a key store over an in-memory credential store, the
// workspace, devices and sessions served from records the test changes,
// and the acknowledgement answered by a scripted dialog.
#include "src/terminal/context_actions/context_consent_ipc.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/headless.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal_provider/selection.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context/graph_context_fixture.h"

namespace tessaline::terminal::context_consent_ipc {
namespace {
namespace context_consent_ipc_test {

using context::GraphSelection;
using context_request_ownership::ReviewTicket;
using graph_context::graph_fact;
using graph_context::graph_response;
using graph_context::graph_revision;
using ::tessaline::test_support::message;

constexpr char kIdentifier[] = "com.tessaline.test";
// The device and session ids tie three places together: the records the peer serves, the
// SessionReference from reference(), and the binding check that compares them. Changing one by
// itself breaks that match.
constexpr char kDevice[] = "6f1c2f4e-3b7a-4d2e-9a51-0c8b7d6e5f40";
constexpr char kSession[] = "9b2d7c1e-5a4f-4e3b-8c6d-1f0e2a3b4c5d";
// Served in the devices record and returned by device_identity(), so the key the account lists and
// the key this machine reports are the same string.
constexpr char kPublicKey[] = "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c";
// The two revision ids differ only in their last character, so a comparison that stops short would
// mix them up.
constexpr char kRevisionA[] = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8d";
constexpr char kRevisionB[] = "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8e";
// Prefix of the routes below. Its tenant and workspace have to stay those of reference() and
// key_scope(), otherwise requests miss these handlers.
const std::string kBase = "/api/terminal/tenants/tenant-1/workspaces/workspace-1";

// One provider with one model. SetUp selects it as "runtime", "llama3" and "json", so those ids
// and the json capability have to stay in step with that call. The inner braces around model and
// runtime make one-element arrays, because the element is an object and not a pair led by a
// string.
Json runtime_registry() {
  Json model = {{"model_id", "llama3"},
                {"upstream", "http://127.0.0.1:11434/v1"},
                {"capabilities", {{"stream", true}, {"json", true}, {"tools", true}}}};
  Json runtime = {{"schema_version", 1},
                  {"provider_id", "runtime"},
                  {"kind", "ollama"},
                  {"label", "Runtime"},
                  {"endpoint", "http://127.0.0.1:11434/v1"},
                  {"models", {model}}};
  return Json{{"providers", {runtime}}, {"generation", 4}};
}

// Fixture for both suites. SetUp obtains the binding, the recording key and the destination;
// original() builds a reviewed request from them; retained_review() hands such a request to the
// owner in owners_ and leaves the test only a ticket. sources() and services() then give the code
// under test that same owner, so a test can act through the ticket and look at the result through
// retained().
class ConsentPeerTest : public desktop_api::HostedApiTest {
 protected:
  // The order matters: the routes answer 401 until login() has succeeded, and the binding check
  // needs both the routes and the account. The key and the destination come last, for original()
  // to use. A failed ASSERT leaves SetUp at once.
  void SetUp() override {
    HostedApiTest::SetUp();
    install_binding_routes();
    ASSERT_EQ(login().value().status, 200);
    peer.set_provider_registry(runtime_registry());
    // web-01 exists in both revisions under different fact ids, while db-01 exists only in A. A
    // source is therefore identified by revision and asset together, not by asset name alone.
    serve(kRevisionA, {{"aaaaaaaa-0000-4000-8000-000000000001", "web-01"},
                       {"aaaaaaaa-0000-4000-8000-000000000002", "db-01"}});
    serve(kRevisionB, {{"bbbbbbbb-0000-4000-8000-000000000001", "web-01"}});
    // The online check the consent step's local authority comes from.
    auto checked = binding::check_session_device_binding(*client, kIdentifier, device_identity(),
                                                         reference(), false);
    ASSERT_TRUE(checked) << message(checked);
    // This is the binding the check returned, not one built by hand, so the requests made later
    // carry the authority that the consent step compares with.
    authority_ = checked->binding;
    // The credential store starts empty, so this call has to create the key; the final true
    // permits that, as in a recording.
    auto key = keys_.open(kIdentifier, key_scope(), data_.path() / "terminal-keys", true);
    ASSERT_TRUE(key) << message(key);
    key_ = std::move(*key);
    auto selected = terminal_provider::fetch_provider_registry(
        *client, desktop_api::kApiBase, {"tenant-1", "workspace-1"}, "runtime", "llama3", "json");
    ASSERT_TRUE(selected) << message(selected);
    destination_ = *selected;
  }
  void TearDown() override {
    context_request_ownership::close_local_request_owner(*owners_.local_request_owner);
  }

  // Each pair is a fact id followed by its asset name. The revision id goes into the response body
  // as well as the lookup, so the two agree.
  void serve(const std::string& revision, std::vector<std::pair<std::string, std::string>> facts) {
    Json list = Json::array();
    for (const auto& [fact, asset] : facts) list.push_back(graph_fact(fact, asset));
    peer.set_target_revision(revision, graph_response(graph_revision(list, revision)));
  }

  // The workspace, its devices and its sessions as the binding check reads
  // them; each workspace answer takes the next role queued, the last one
  // staying.
  void install_binding_routes() {
    // Builds a handler that calls record() anew for each request, which is what lets a test change
    // the answer after the route is installed. The returned lambda copies member and record
    // because it outlives this function; the answer is wrapped as {member: record}.
    auto serve_record = [this](const char* member, std::function<Json()> record) {
      return [this, member, record](const httplib::Request& request, httplib::Response& response) {
        if (!peer.signed_in_account(request))
          return ::tessaline::test_support::hosted_api::reply(response, 401,
                                                              {{"error", "unauthenticated"}});
        ::tessaline::test_support::hosted_api::reply(response, 200, {{member, record()}});
      };
    };
    peer.route("GET", kBase, serve_record("workspace", [this] {
                 // The handler runs on the server's side while the test thread may be calling
                 // queue_roles(), so the deque is touched only under the lock.
                 std::lock_guard hold(roles_mutex_);
                 const std::string role = roles_.front();
                 // The last role is never removed, which keeps front() valid. With {"requester",
                 // "viewer"}, the first read answers requester and pops it; the second and all
                 // later reads answer viewer.
                 if (roles_.size() > 1) roles_.pop_front();
                 return Json{{"schema_version", 1},
                             {"tenant_id", "tenant-1"},
                             {"workspace_id", "workspace-1"},
                             {"role", role}};
               }));
    peer.route("GET", kBase + "/devices", serve_record("devices", [] {
                 // owner_id and public_key equal what device_identity() returns, and the status is
                 // active, so the check accepts this device.
                 return Json::array({{{"schema_version", 1},
                                      {"tenant_id", "tenant-1"},
                                      {"workspace_id", "workspace-1"},
                                      {"device_id", kDevice},
                                      {"owner_id", "user-1"},
                                      {"public_key", kPublicKey},
                                      {"status", "active"}}});
               }));
    peer.route("GET", kBase + "/sessions", serve_record("sessions", [] {
                 // The session names kDevice, which links it to the single device served above.
                 return Json::array({{{"schema_version", 1},
                                      {"tenant_id", "tenant-1"},
                                      {"workspace_id", "workspace-1"},
                                      {"session_id", kSession},
                                      {"device_id", kDevice},
                                      {"owner_id", "user-1"},
                                      {"state", "registered"}}});
               }));
    // The read of a recorded consent, as the service answers it.
    peer.route(
        "GET", kBase + "/providers/consents/([^/]+)",
        [this](const httplib::Request& request, httplib::Response& response) {
          // matches[1] is the consent id captured from the path; matches[0] would be the whole
          // path. An id the peer has no record of gets a 404, as happens after a post that never
          // arrived.
          auto record = peer.provider_consent(request.matches[1]);
          if (!record)
            return ::tessaline::test_support::hosted_api::reply(response, 404, {{"error", "x"}});
          ::tessaline::test_support::hosted_api::reply(response, 200, {{"consent", *record}});
        });
  }
  // Replaces whatever is queued. The list must not be empty, since the workspace handler calls
  // front() without checking.
  void queue_roles(std::vector<std::string> roles) {
    std::lock_guard hold(roles_mutex_);
    roles_.assign(roles.begin(), roles.end());
  }

  // Ignores its arguments and returns a fixed identity, so no real device key is looked up. The
  // account and key match the served device record.
  static binding::DeviceIdentityLoader device_identity() {
    return [](desktop_api::DesktopApiClient&, std::string_view, std::string_view,
              const policy::Scope&, bool) -> Result<terminal_identity::DeviceIdentity> {
      return terminal_identity::DeviceIdentity{"user-1", kPublicKey};
    };
  }
  // The owner is a parameter so that a test can present a signing key belonging to another
  // account. It is captured by value because the loader is called after this function has
  // returned.
  AppIdentityLoader app_identity(std::string owner = "user-1") {
    return [owner](desktop_api::DesktopApiClient&, std::string_view,
                   const policy::Scope&) -> Result<terminal_identity::AppIdentity> {
      // A constant seed gives the same signing key on each call, so runs are repeatable. If the
      // key cannot be made, TRY returns that error from the loader.
      std::array<std::uint8_t, 32> seed{};
      seed.fill(7);
      return terminal_identity::AppIdentity{owner,
                                            TRY(terminal_identity::DeviceKey::from_seed(seed))};
    };
  }

  static session::SessionReference reference() {
    session::SessionReference r;
    r.origin = desktop_api::kApiBase;
    r.scope.tenant_id = "tenant-1";
    r.scope.workspace_id = "workspace-1";
    r.device_id = kDevice;
    r.session_id = kSession;
    return r;
  }
  // Names the scope both for opening the key in SetUp and for the digest in stores(), so the key
  // and the directories belong to the same account and workspace.
  capture_store::RecordingKeyScope key_scope() const {
    return {desktop_api::kApiBase, "user-1", "tenant-1", "workspace-1"};
  }
  // Each of the three stores is a directory named by the scope's digest, which keeps scopes apart
  // beneath one data root. sources() passes only that root, so these names are spelled out here
  // for the fixture's own compile and review.
  context::ContextStores stores() const {
    const std::string digest = *capture_store::digest_recording_key_scope(key_scope());
    const std::filesystem::path data = data_.path();
    return {data / "terminal-recordings" / digest, data / "terminal-context-documents" / digest,
            data / "terminal-contexts" / digest};
  }

  // Three graph sources over the two revisions, compiled with what the peer
  // serves, given the destination and reviewed.
  Result<context_request_ownership::OriginalRequest> original(std::string_view review_id = {}) {
    // Three sources over two revisions, with A named twice in a row. This is why the worker test
    // expects two GETs and not three, and why A is the first revision read.
    const std::vector<context::ContextSource> sources = {GraphSelection{kRevisionA, "web-01"},
                                                         GraphSelection{kRevisionA, "db-01"},
                                                         GraphSelection{kRevisionB, "web-01"}};
    // Compilation takes the graph facts as an argument, so they are fetched first; the same items
    // are passed on to the review below.
    const context::GraphItemMap items =
        TRY(graph_context::fetch_graph_context(sources, authority_, *client));
    const context::ContextPreview compiled = TRY(context::compile_context(
        stores(), authority_, key_, context::ContextRequest{sources, 65'536, 65'536}, items));
    // The review has to be built from saved, which carries the destination, and not from compiled,
    // which does not.
    context::ContextPreview saved =
        TRY(context::attach_destination_review(authority_, compiled, destination_));
    terminal_provider::RequestReview review =
        TRY(terminal_provider::require_sources_for_request_review(
            stores(), authority_, key_, saved, destination_, "Is web-01 reachable?", items));
    // By default the diagnosis request takes the review's own id; passing another id gives the
    // mismatch that one test needs. The id is only viewed here, so review must not be moved from
    // until this call is done.
    auto begun = TRY(diagnosis_request::begin_diagnosis_request(
        owners_.diagnosis_flight, authority_, client->account_counter(),
        review_id.empty() ? std::string_view(review.review_id) : review_id,
        std::chrono::seconds(120)));
    // OriginalRequest has no member for the guard, so it is parked in the fixture to outlive this
    // function. retained_review() takes it back from the end of the vector.
    guards_.push_back(std::move(begun.cancel_guard));
    return context_request_ownership::OriginalRequest{std::move(saved), std::move(review),
                                                      std::move(begun.request)};
  }

  // The original reviewed and retained by the client's owner: its ticket.
  Result<ReviewTicket> retained_review() {
    // original() has just pushed its guard, so guards_.back() belongs to this request even if
    // earlier ones are still parked. Request and guard are then moved into the owner together, and
    // the ticket is read from the owner's answer.
    auto request = TRY(original());
    diagnosis_request::DiagnosisCancelGuard guard = std::move(guards_.back());
    guards_.pop_back();
    const Json answer = TRY(context_request_ownership::retain_local_request_review(
        owners_.local_request_owner, std::move(request.context), std::move(request.review),
        std::move(request.diagnosis), std::move(guard)));
    return ReviewTicket{answer["ticket"]["review_id"].get<std::string>(),
                        answer["ticket"]["generation"].get<std::uint64_t>()};
  }

  // with_data false leaves stores unset, the case of an app without a data directory.
  SourceRecheckServices sources(bool with_data = true) {
    SourceRecheckServices s;
    s.client = client.get();
    // The copy refers to the same request owner as owners_, so a request cleared by the code under
    // test is also gone for retained().
    s.owners = owners_;
    if (with_data) s.stores = review_tasks::ScopeStoreAccess{kIdentifier, data_.path(), &keys_};
    return s;
  }
  // A fully working set over the scripted dialogs. A test that wants one service to differ changes
  // that member in its own copy.
  ConsentServices services() {
    ConsentServices s;
    s.sources = sources();
    s.dialogs = &dialogs_;
    s.window = "main";
    s.application_identifier = kIdentifier;
    s.load_device_identity = device_identity();
    s.load_app_identity = app_identity();
    return s;
  }

  // Counts every request since the last clear_requests(), and building an original fetches
  // revisions too. Clear after original() and before the call being measured.
  std::size_t revision_gets() {
    std::size_t count = 0;
    for (const auto& r : peer.requests())
      count += r.path.find("/targets/revisions/") != std::string::npos;
    return count;
  }
  // Tells whether the owner still holds a request, looking at the slot under the owner's lock. It
  // does not say whose request it is.
  bool retained() {
    return owners_.local_request_owner->state.lock_through_poison()->slot.has_value();
  }

  // The owners the consent steps work on; closed by TearDown.
  diagnosis_owners::DiagnosisOwners owners_ = diagnosis_owners::new_diagnosis_owners();
  session::Binding authority_;
  terminal_provider::SelectedProfile destination_;
  tessaline::test_support::TempDir data_;
  platform::MemoryCredentialStore credentials_;
  // Constructed from credentials_, so it must be declared after it: members are initialised in
  // declaration order and destroyed in reverse.
  capture_store::RecordingKeyStore keys_{credentials_};
  SecretBytes key_;
  // Used as a stack: original() pushes, retained_review() pops. Guards of originals that are never
  // retained stay here until the fixture is destroyed.
  std::vector<diagnosis_request::DiagnosisCancelGuard> guards_;
  shell::ScriptedDialogs dialogs_;
  std::mutex roles_mutex_;  // guards roles_; a leaf lock
  // Starts with one role, which therefore stays the answer until a test calls queue_roles(); the
  // check in SetUp does not use it up.
  std::deque<std::string> roles_{"owner"};
};

using LiveSourceWorker = ConsentPeerTest;

TEST_F(LiveSourceWorker, OneGetPerRevisionThenEverySourceAuthenticatedAgain) {
  auto request = original();
  ASSERT_TRUE(request) << message(request);
  // Drops the GETs made while building the original, so that the count below is the worker's
  // alone.
  peer.clear_requests();
  EXPECT_EQ(message(run_live_source_worker(*request, sources())), "ok");
  EXPECT_EQ(revision_gets(), 2u);

  // A revision the API no longer knows, or cannot be read at all, gives its
  // sources no projection: the authentication that follows finds them gone.
  const char* unavailable = "An original consent source is unavailable. Prepare a new context.";
  peer.route(
      "GET", kBase + "/targets/revisions/" + kRevisionB,
      [](const httplib::Request&, httplib::Response& response) {
        ::tessaline::test_support::hosted_api::reply(response, 404, {{"error", "not_found"}});
      });
  // Revision A is still served, so a single missing revision is enough to refuse the whole
  // request.
  EXPECT_EQ(message(run_live_source_worker(*request, sources())), unavailable);
  // An unreadable revision gives the same sentence as an unknown one. The 404 for B is still
  // installed, but A comes first and ends the pass.
  peer.set_target_revision_offline(kRevisionA);
  peer.clear_requests();
  EXPECT_EQ(message(run_live_source_worker(*request, sources())), unavailable);
  EXPECT_EQ(revision_gets(), 1u);  // the pass ended at the first revision
}

TEST_F(LiveSourceWorker, RefusalsBeforeAnyStoreIsOpened) {
  auto request = original();
  ASSERT_TRUE(request) << message(request);
  // Works on a copy, so the unchanged request can be used for the second refusal below.
  auto slashed = *request;
  // The bad source joins three valid ones. The count of zero shows that the selection is checked
  // as a whole before any revision is fetched.
  slashed.context.request.sources.insert(slashed.context.request.sources.begin(),
                                         GraphSelection{kRevisionA, "web/01"});
  peer.clear_requests();
  EXPECT_EQ(message(run_live_source_worker(slashed, sources())),
            "Graph context selection invalid.");
  EXPECT_EQ(revision_gets(), 0u);
  EXPECT_EQ(message(run_live_source_worker(*request, sources(false))),
            "Context app data unavailable.");
}

TEST_F(LiveSourceWorker, ADiagnosisRequestOfAnotherReview) {
  // The diagnosis request is begun under an id of 64 b's while the review keeps its own id. The
  // worker has to notice this before it fetches anything.
  auto request = original(std::string(64, 'b'));
  ASSERT_TRUE(request) << message(request);
  peer.clear_requests();
  EXPECT_EQ(message(run_live_source_worker(*request, sources())),
            "Local request review identity changed.");
  EXPECT_EQ(revision_gets(), 0u);
}

using ConsentAction = ConsentPeerTest;

// Folds success and failure into one string, so an unexpected refusal shows its sentence in the
// failed comparison.
std::string state_of(const Result<Json>& outcome) {
  return outcome ? (*outcome)["state"].get<std::string>() : outcome.error().message;
}

TEST_F(ConsentAction, AcknowledgedConsentIsRecordedReadAndRevoked) {
  auto ticket = retained_review();
  ASSERT_TRUE(ticket) << message(ticket);
  // The ticket is valid here, but nobody has acknowledged yet, so a read is refused instead of
  // reporting an empty state.
  EXPECT_EQ(message(run_consent_action(services(), reference(), *ticket, "read")),
            "No native acknowledgement is retained.");

  // The answer has to be scripted before the action runs, because the dialog is shown inside
  // run_consent_action().
  dialogs_.answer_message(true);
  auto recorded = run_consent_action(services(), reference(), *ticket, "acknowledge");
  ASSERT_TRUE(recorded) << message(recorded);
  std::vector<std::string> keys;
  for (const auto& [key, value] : recorded->items()) keys.push_back(key);
  // Compares the order of the members as well as their names, so adding or moving one in the
  // answer fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"review_id", "generation", "state", "consent_id",
                                      "expires_at", "egress_authorized", "upstream_verified"}));
  EXPECT_EQ((*recorded)["state"], "recorded");
  EXPECT_EQ((*recorded)["review_id"], ticket->review_id);
  // Recording a consent does not by itself authorise sending: the flag stays false even in the
  // recorded state.
  EXPECT_EQ((*recorded)["egress_authorized"], false);
  ASSERT_TRUE((*recorded)["consent_id"].is_string());
  EXPECT_TRUE(peer.provider_consent((*recorded)["consent_id"].get<std::string>()));
  const auto shown = dialogs_.messages_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Acknowledge AI request");
  // Only the beginning of the text is pinned. The provider appears by its id, "runtime", and not
  // by its label, "Runtime".
  EXPECT_TRUE(shown[0].text.starts_with("Acknowledge this exact request?\n\nProvider: runtime\n"))
      << shown[0].text;

  EXPECT_EQ(state_of(run_consent_action(services(), reference(), *ticket, "read")), "recorded");
  // Revoking leaves the ticket usable, so the read that follows still finds the consent and
  // reports its new state.
  EXPECT_EQ(state_of(run_consent_action(services(), reference(), *ticket, "revoke")), "revoked");
  EXPECT_EQ(state_of(run_consent_action(services(), reference(), *ticket, "read")), "revoked");
  // Action names are matched exactly; a capital letter is enough for a refusal.
  EXPECT_EQ(message(run_consent_action(services(), reference(), *ticket, "Acknowledge")),
            "Native consent action invalid.");
  // The acknowledgement was claimed once for good.
  EXPECT_EQ(message(run_consent_action(services(), reference(), *ticket, "acknowledge")),
            "This request was already acknowledged or is being acknowledged.");
}

TEST_F(ConsentAction, CancelClearsTheRequestWithNoConsent) {
  auto ticket = retained_review();
  ASSERT_TRUE(ticket) << message(ticket);
  dialogs_.answer_message(false);
  auto cancelled = run_consent_action(services(), reference(), *ticket, "acknowledge");
  ASSERT_TRUE(cancelled) << message(cancelled);
  // The dumped strings are compared, so member order counts too. The id and the expiry are present
  // as nulls instead of being left out.
  EXPECT_EQ(cancelled->dump(), Json({{"review_id", ticket->review_id},
                                     {"generation", ticket->generation},
                                     {"state", "cancelled"},
                                     {"consent_id", nullptr},
                                     {"expires_at", nullptr},
                                     {"egress_authorized", false},
                                     {"upstream_verified", false}})
                                   .dump());
  EXPECT_FALSE(retained());
}

TEST_F(ConsentAction, APostThatFailsKeepsTheAcknowledgementAsUncertain) {
  auto ticket = retained_review();
  ASSERT_TRUE(ticket) << message(ticket);
  // Taken offline only after the review is retained, so the failure falls on the consent post
  // itself.
  peer.set_consents_offline(true);
  dialogs_.answer_message(true);
  auto uncertain = run_consent_action(services(), reference(), *ticket, "acknowledge");
  ASSERT_TRUE(uncertain) << message(uncertain);
  EXPECT_EQ((*uncertain)["state"], "uncertain");
  // The service never answered, yet the id and the expiry are known, so they do not come from its
  // reply. The caller can use them to ask again later.
  EXPECT_TRUE((*uncertain)["consent_id"].is_string());
  EXPECT_TRUE((*uncertain)["expires_at"].is_number_unsigned());
  // Unlike a cancel or a refusal, an uncertain post must not clear the request: the consent may
  // have reached the service, and the acknowledgement is needed to find out.
  EXPECT_TRUE(retained());
  EXPECT_TRUE(context_request_ownership::read_native_acknowledgement(*owners_.local_request_owner,
                                                                     authority_, *ticket));
  // Once the service is back, a read asks it again (it never recorded it).
  peer.set_consents_offline(false);
  EXPECT_EQ(state_of(run_consent_action(services(), reference(), *ticket, "read")), "uncertain");
}

TEST_F(ConsentAction, RequesterAccessAtBothBindingChecks) {
  // With {"viewer"}, both checks would read viewer, so the first one refuses. With {"requester",
  // "viewer"}, the first check passes and the second sees the changed role, which gives a
  // different sentence.
  const struct {
    const char* what;
    std::vector<std::string> roles;  // the first and the second check's
    std::string sentence;
  } rows[] = {
      {"a viewer from the start", {"viewer"}, "Current requester access is required."},
      {"a role change while the dialog is open",
       {"requester", "viewer"},
       "Request account or permissions changed."},
  };
  for (const auto& row : rows) {
    auto ticket = retained_review();
    ASSERT_TRUE(ticket) << message(ticket) << row.what;
    // Queued after the review is built and just before the action, so the first role is still
    // there for the action's first check.
    queue_roles(row.roles);
    dialogs_.answer_message(true);
    EXPECT_EQ(message(run_consent_action(services(), reference(), *ticket, "acknowledge")),
              row.sentence)
        << row.what;
    // Either refusal drops the retained request, which also lets the next row retain a new one.
    EXPECT_FALSE(retained()) << row.what;
    // Puts back an accepted role, so that the next row does not begin with the viewer left over
    // from this one.
    queue_roles({"owner"});
  }
}

TEST_F(ConsentAction, SigningAccountAndTicketForm) {
  auto ticket = retained_review();
  ASSERT_TRUE(ticket) << message(ticket);
  // An id one character short, generation zero, and 2^53, one above the largest integer a JSON
  // number read as a double can be relied on to hold exactly.
  for (const ReviewTicket& bad :
       {ReviewTicket{ticket->review_id.substr(1), ticket->generation},
        ReviewTicket{ticket->review_id, 0}, ReviewTicket{ticket->review_id, 9'007'199'254'740'992}})
    EXPECT_EQ(message(run_consent_action(services(), reference(), bad, "acknowledge")),
              "Local request ticket invalid.");
  // A malformed ticket is turned away without touching the request, so the valid ticket still
  // works for the next part.
  EXPECT_TRUE(retained());
  auto other = services();
  // The device identity and the binding still belong to user-1; only the signing key's owner
  // differs. This refusal, unlike the ticket ones, clears the request.
  other.load_app_identity = app_identity("user-2");
  dialogs_.answer_message(true);
  EXPECT_EQ(message(run_consent_action(other, reference(), *ticket, "acknowledge")),
            "Consent signing account changed.");
  EXPECT_FALSE(retained());
}

}  // namespace context_consent_ipc_test
}  // namespace
}  // namespace tessaline::terminal::context_consent_ipc
