// The live request policy against the hosted API peer: a consented live
// request of a real shell retained by the client's request owner, the
// peer's signed preflight for it, and a policy or local target that moves
// while the authorization request is answered.
#include "src/terminal/context_live_policy.h"

#include <chrono>
#include <string>

#include "src/terminal/context/reopen.h"
#include "src/terminal/context_provider_consent.h"
#include "src/terminal/retained_request.h"
#include "src/terminal/ticket_checks.h"
#include "src/terminal_provider/consent.h"
#include "src/terminal_provider/local_profile.h"
#include "src/terminal_provider/request_review.h"
#include "tests/support/policy_service.h"
#include "tests/support/result_message.h"
#include "tests/terminal/commands/terminal_fixture.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {

using ::tessaline::testing::message;
namespace live_policy = context_live_policy;

constexpr const char* kApp = "com.varexworks.desktop";
constexpr const char* kBindingId = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The revision 7 is repeated in the registry that SetUp gives the peer, so the selected profile
// and the published one agree.
terminal_provider::SelectedProfile local_destination() {
  return {terminal_provider::build_fixed_local_profile(), 7, "json"};
}

// Goes through text to turn the client's Json into the nlohmann::json that the peer's setters
// take.
nlohmann::json peer_json(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// SetUp brings the client to the point just before authorization: signed in, bound to a device,
// with a live shell and a consented review retained. A test then moves one thing and calls the
// live policy.
class LivePolicy : public TerminalCommandTest {
 protected:
  void SetUp() override {
    TerminalCommandTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    sign_in();
    // Needs the signed-in client. The binding it returns is the authority that the session, the
    // review and the policy calls all share.
    auto checked = binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                         reference_record(), false);
    ASSERT_TRUE(checked) << message(checked);
    authority_ = checked->binding;
    peer.set_local_target(kSession, kDevice, local_target(1));
    peer.set_provider_registry(peer_json(
        records::write_json(terminal_provider::Registry{{local_destination().profile}, 7})));
    start_live_review();
  }
  void TearDown() override {
    // The retained review goes first, then the shells, and the base fixture last, since the first
    // two steps still use its client and host.
    context_request_ownership::clear_retained_request(*client().local_request_owner);
    session::shutdown_all_sessions(host());
    TerminalCommandTest::TearDown();
  }

  // The generation is written to both the binding and the target so that the two halves agree. It
  // is the only value that varies, so going from 1 to 2 is a pure change of generation.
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
    // The steps below depend on each other: the shell must print before its output is reread, the
    // review is built from that output, and consent can be signed only once the review is
    // retained.
    auto started = session::start_local_session(
        host(),
        {.binding = authority_, .account = client().account_counter(), .command = shell_command()});
    ASSERT_TRUE(started) << message(started);
    session_ = *started;
    auto attached = ipc::attach_session(*session_, false, view_.sender());
    ASSERT_TRUE(attached) << message(attached);
    attachment_ = attached->id;
    // The doubled backslashes reach printf as escapes to expand, while the final newline is real
    // and makes the shell run the line.
    const std::string script = "printf 'one\\ntwo\\n'\n";
    ASSERT_TRUE(session::write_session_input(
        *session_, attachment_,
        std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size())));
    // The echoed command line shows a backslash and an n after "two", so only the printed output,
    // with the terminal's carriage return, matches. Rereading before this could miss the second
    // line.
    ASSERT_TRUE(view_.wait_for_output("two\r\n"));

    auto live = session::reread_live_output(host(), authority_, attachment_);
    ASSERT_TRUE(live) << message(live);
    auto reviewed = context::attach_destination_review(authority_, *live, local_destination());
    ASSERT_TRUE(reviewed) << message(reviewed);
    auto review = terminal_provider::build_diagnosis_request_review(authority_, *reviewed,
                                                                    local_destination(), "Why?");
    ASSERT_TRUE(review) << message(review);
    // The flight is registered under the review's id, which is read here because the review is
    // moved away in the next step.
    auto begun = diagnosis_request::begin_diagnosis_request(
        client().diagnosis_flight, authority_, client().account_counter(), review->review_id,
        std::chrono::seconds(120));
    ASSERT_TRUE(begun) << message(begun);
    // Takes over the review, the request and its cancel guard. The moved-from locals are not used
    // again, and the ticket is read from the returned value.
    auto retained = context_request_ownership::retain_local_request_review(
        client().local_request_owner, std::move(*reviewed), std::move(*review),
        std::move(begun->request), std::move(begun->cancel_guard));
    ASSERT_TRUE(retained) << message(retained);
    ticket_ = {(*retained)["ticket"]["review_id"].get<std::string>(),
               (*retained)["ticket"]["generation"].get<std::uint64_t>()};

    // The slot is reached through this lock, which is held until the function returns and so is
    // released before a test calls authorize().
    auto guard = client().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    auto& slot = *(*guard)->slot;
    const std::uint64_t now = *context_provider_consent::read_policy_clock();
    auto consent = context_provider_consent::review_provider_consent(*slot.original, now);
    ASSERT_TRUE(consent) << message(consent);
    // A fixed seed gives the same signing key on every run.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    auto proof = terminal_provider::sign_consent_intent(
        std::move(*consent), *terminal_identity::DeviceKey::from_seed(seed));
    ASSERT_TRUE(proof) << message(proof);
    // The signed proof is stored in the retained slot, from which the consumed-consent test copies
    // it.
    slot.acknowledgement = std::move(*proof);
  }

  // Identity and policy state use the same credential cell. The cell, lock and directory belong to
  // the fixture, so policy state from one call is still there for the next within a test.
  live_policy::LivePolicyServices live_services() {
    return live_policy::LivePolicyServices{
        .host = host(),
        .client = client(),
        .application_identifier = kApp,
        .load_identity = services.load_identity,
        .sync = terminal_distribution::PolicySyncServices{
            .identity =
                terminal_identity::IdentityServices{
                    .client = client(), .application_identifier = kApp, .credentials = cell},
            .state =
                terminal_distribution::PolicyStateServices{
                    .credentials = cell, .lock = state_lock, .before_step = {}},
            .data_directory = [this](std::string_view) -> Result<std::filesystem::path> {
              return data.path();
            }}};
  }
  Result<live_policy::LivePolicyAuthorization> authorize() {
    return live_policy::authorize_live_request_policy(live_services(), reference_record(),
                                                      authority_, attachment_, ticket_);
  }
  // Runs `change` once, while the peer answers the authorization request.
  void during_authorization(std::function<void()> change) {
    // The flag is shared because std::function may copy the callback, and the copies must agree
    // that the change has run. The suffix includes the slash, so a path ending in
    // "/local-result-policy" does not match.
    peer.set_request_hook([change, done = std::make_shared<bool>(false)](const auto& request) {
      if (!*done && request.method == "POST" && request.path.ends_with("/policy")) {
        *done = true;
        change();
      }
    });
  }

  // Kept in memory and returned by every load of the cell below, so what one call stores the next
  // can read.
  std::shared_ptr<platform::MemoryCredentialStore> keys =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return keys; }};
  terminal_distribution::PolicyStateLock state_lock;
  tessaline::testing::TempDir data;
  session::Binding authority_;
  session::SessionHandle session_;
  RecordingView view_;
  std::string attachment_;
  context_request_ownership::ReviewTicket ticket_;
};

// The baseline for the refusals: one authorization request, an Allow receipt, recorded consent and
// policy revision 1.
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
  // The target goes back to generation 1 for each row, so the second row does not inherit the
  // first row's move. The policy is not reset, which is why its row cannot come earlier.
  for (const auto& row : rows) {
    peer.set_local_target(kSession, kDevice, local_target(1));
    // Installs a new hook with its own flag, so each row's change runs once, during that row's
    // request.
    during_authorization(row.change);
    EXPECT_EQ(message(authorize()), "Policy or local target changed during authorization.")
        << row.name;
  }
  // The hook holds callbacks that capture this fixture, so it is removed before teardown.
  peer.set_request_hook({});
}

TEST_F(LivePolicy, AConsumedConsentAsksOnlyTheLocalResultRoute) {
  context_consent::ConsumedOriginal consumed;
  consumed.authority = authority_;
  {
    // The inner scope releases the lock before the policy call. The proof is copied, so the
    // retained slot keeps its own.
    auto guard = client().local_request_owner->state.lock();
    ASSERT_TRUE(guard);
    consumed.proof = *(*guard)->slot->acknowledgement;
  }
  const Json& intent = consumed.proof.intent;
  const std::uint64_t issued = intent["issued_at"].get<std::uint64_t>();
  consumed.consent =
      tessaline::testing::PolicyService::consent_record(intent, "consumed", issued, issued);
  // The peer gets the same record that the call below passes in, so both sides agree that the
  // consent is consumed.
  peer.set_provider_consent(intent["consent_id"].get<std::string>(), peer_json(consumed.consent));

  auto authorized = live_policy::live_request_policy(live_services(), reference_record(),
                                                     authority_, attachment_, ticket_, consumed);
  ASSERT_TRUE(authorized) << message(authorized);
  EXPECT_EQ(authorized->response["kind"], "local_result_delivery");
  // A consumed consent must not ask for a second authorization, so the ordinary route stays at
  // zero and only the result route is used.
  EXPECT_EQ(requests_to("/policy"), 0u);
  EXPECT_EQ(requests_to("/local-result-policy"), 1u);
  // Feeds the returned policy, target and response into the ticket check, which shows that they
  // still fit the retained request.
  EXPECT_EQ(message(ticket_checks::check_ticket_with_live_result_policy(
                *client().local_request_owner, host(), authority_, ticket_, authorized->policy,
                authorized->target, authorized->response, consumed.consent)),
            "ok");
}

// The role changes after SetUp has retained the review, so the requester was valid when it began.
// The count of zero shows that the refusal comes before any authorization request is sent.
TEST_F(LivePolicy, AViewerIsNoLongerTheRequester) {
  change_records([](Json& record, Json&, Json&) { record["role"] = "viewer"; });
  EXPECT_EQ(message(authorize()), "Original requester changed.");
  EXPECT_EQ(requests_to("/policy"), 0u);
}

}  // namespace
}  // namespace tessaline::terminal::testing
