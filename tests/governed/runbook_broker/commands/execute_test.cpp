// The runbook execution against the hosted API peer: the root sets and the
// selection before any request, the grant view that must still be issued,
// the broker key shared by every spelling of the origin, and this
// platform's end at the first preparation of the grant request, with
// nothing journaled and no consume request sent. With the platform doubles,
// a whole run from the step command's preparation through the grant the
// peer issues and consumes to the signed outcome and the history over the
// journal it wrote, and cancellations at the checkpoints on either side of
// the journaled consume request.
#include "src/governed/runbook_broker/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/governed/journal/storage.h"
#include "src/governed/review/grant_prepare.h"
#include "src/governed/review/prepare.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/governed/runbook_broker/cancel.h"
#include "src/governed/runbook_broker/history.h"
#include "src/lib/dispatch.h"
#include "src/records/canonical_bytes.h"
#include "src/records/record_reader.h"
#include "src/review/records.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/governed/runbook/step_fixture.h"
#include "tests/lib/headless_app.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/policy_service.h"
#include "tests/support/printf_review.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"
#include "tests/support/runbook_grant_documents.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace execute_test {

namespace fs = std::filesystem;
using test_support::message;
using test_support::RunbookGrantFixture;

// Runs runbook executions against the hosted API peer and checks the answer, the requests made,
// the journal written and the broker registration. RunbookExecute uses this platform's own parts
// and therefore stops before a dispatch. RunbookExecuteDispatched starts from a journal that is
// already consumed and joins the dispatch worker to the final answer. RunbookExecuteFullRun needs
// prepare_and_approve() before grant(), and grant() before execute(), because each takes ids and
// digests from the step before. The broker, the data directory and the peer's request log last for
// a whole test, so repeated executions see what earlier ones left.
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kPrintfUnavailable =
    "The printf diagnostic adapter is unavailable on this platform.";
const std::string kActor = "user:7";
// The history ends with this sentence even after a successful run, because keeping the process
// proof is a service of the platform which the history calls here are not given.
const std::string kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";

// The runbook fixture's device key (the same seed).
terminal_identity::DeviceKey fixture_device_key() {
  // The key follows from fixed bytes, 0x40 to 0x5F, so each call yields the same one and
  // dispatched() can hand over its own copy.
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

// A platform's local journal store as a test has it: the journal
// directory at the path, when there is one.
class DirectoryHistoryStore final : public RunbookHistoryStore {
 public:
  Result<std::optional<fs::path>> open(const fs::path& path) const override {
    // A missing directory is a success with an empty optional, not an error, so the caller can
    // tell "no journal" from a failure to open one.
    if (!fs::is_directory(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(path);
  }
};

// The account, the enrolled device and the served grant view are set up for each test, and the
// root sets are plain strings that a test may overwrite before it calls execute(). The enrolled
// key is not listed under the grant's device id until list_enrolled_key_as_grant_device() is
// called; a test that should pass the device check needs that call.
struct RunbookExecute : terminal_identity::IdentityTest {
  RunbookGrantFixture fixture;
  test_support::PolicyService service;
  test_support::TempDir data;
  terminal_distribution::PolicyStateLock state_lock;
  terminal_command_broker::Broker broker;
  // Reads the grant root of service, which therefore has to be declared above this member.
  std::string signing_roots = R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})";
  std::string policy_roots{terminal_distribution::policy_roots_setting()};

  void SetUp() override {
    IdentityTest::SetUp();
    // The order is fixed: the account must exist before the sign-in, and enrolling the device
    // needs the signed-in session.
    peer.add_account({kActor, "runbook@example.test", "pw-runbook"});
    sign_in("runbook@example.test", "pw-runbook");
    ASSERT_TRUE(terminal_identity::enroll_device(services(), desktop_api::kApiBase, fixture.scope));
    serve();
  }

  Json grant_view(const std::string& state = "issued",
                  std::optional<std::string> consumption = std::nullopt) const {
    Json view = Json::object();
    view["schema_version"] = 1;
    view["kind"] = "terminal_runbook_grant_view";
    view["tenant_id"] = fixture.scope.tenant_id;
    view["workspace_id"] = fixture.scope.workspace_id;
    view["actor_id"] = kActor;
    view["packet"] = fixture.grant_packet_value();
    view["state"] = state;
    // The consumption id and the process outcome go together: both are set when a consumption is
    // given and both are null otherwise.
    view["consumption_id"] = consumption ? Json(*consumption) : Json(nullptr);
    view["process_outcome"] = consumption ? Json("unobserved") : Json(nullptr);
    view["dispatch_authorized"] = false;
    return view;
  }
  void serve(const Json& view) {
    // The peer keeps nlohmann::json while the fixture builds Json, so the documents cross over as
    // text. The grant's request view is stored along with it, since the execution asks for both.
    peer.set_runbook_grant(fixture.verified.grant.grant_id, nlohmann::json::parse(view.dump()),
                           nlohmann::json::parse(fixture.grant_request_view().dump()));
  }
  void serve() { serve(grant_view()); }

  terminal_runbook::GrantSelection command() const {
    // The command is read from the fixture's verified grant, so the selection and the served
    // packet agree without repeating a value.
    const policy::runbook::Grant& g = fixture.verified.grant;
    return {g.source, g.proposal_id, g.review_digest, g.authority_digest};
  }
  Selection selection() const {
    const policy::runbook::Grant& g = fixture.verified.grant;
    return {test_support::kRunbookOperationId, g.device_id, g.grant_id, command()};
  }
  RunbookExecuteRequest request(std::string origin = desktop_api::kApiBase) const {
    return {std::move(origin), fixture.scope, selection()};
  }

  // The clock passed in governs the identity services only; the policy state keeps the system
  // clock. No platform parts are set, which leaves this platform's own in place. The data
  // directory callback holds its own copy of the path, while the lock and the credential cell
  // belong to the fixture.
  RunbookExecutionServices execution_services(const Clock& at = system_clock()) {
    return RunbookExecutionServices{
        .policy =
            terminal_distribution::PolicySyncServices{
                .identity = services(at),
                .state = terminal_distribution::PolicyStateServices{.credentials = cell,
                                                                    .lock = state_lock,
                                                                    .clock = system_clock(),
                                                                    .before_step = {}},
                .roots_setting = policy_roots,
                .data_directory = [path = data.path()](std::string_view identifier)
                    -> Result<fs::path> { return path / identifier; }},
        .signing_roots = signing_roots};
  }
  std::string execute(RunbookExecuteRequest asked) {
    auto answer = run_runbook_execution(execution_services(), broker, std::move(asked));
    // A successful answer is dumped and a failure gives its sentence, so tests compare plain text
    // either way.
    return answer ? answer->dump() : answer.error().message;
  }
  std::string execute() { return execute(request()); }

  // The workspace's device list names the enrolled key under the grant's
  // device id, so the preparation's device check passes.
  void list_enrolled_key_as_grant_device() {
    // The editor sees each kind of answer and touches the device list alone. The id is captured by
    // value, because the editor stays with the peer after this function has returned.
    peer.set_answer_editor(
        [id = fixture.verified.grant.device_id](const std::string& kind, nlohmann::json& answer) {
          if (kind == "devices") test_support::device_list_only(answer, id);
        });
  }
  // The grant log keeps growing through a test, so the result is a running total and not the
  // number since the last execution.
  std::size_t consume_posts() const {
    std::size_t posts = 0;
    for (const auto& asked : peer.runbook_command_grant_log())
      posts += asked.path.ends_with("/consume") ? 1 : 0;
    return posts;
  }
  // Looks for both storage directories, that of runbook grants and that of plain command grants,
  // so a write to either one is noticed.
  bool anything_stored() const {
    return fs::exists(data.path() / terminal_identity::kIdentifier / "runbook-command-grants-v1") ||
           fs::exists(data.path() / terminal_identity::kIdentifier / "command-grants-v1");
  }
};

TEST_F(RunbookExecute, TheRootSetsComeFirstAndAskNothing) {
  // The setup has already made requests; clearing them makes the final check cover the three
  // executions alone.
  peer.clear_requests();
  signing_roots = "{}";
  policy_roots = "{}";
  // Both root sets are empty here, and the answer is about the signing roots, so those are checked
  // first. An empty set and an unreadable one have different sentences; with the signing roots
  // restored, the policy roots are next.
  EXPECT_EQ(execute(), "Command signing roots are not provisioned. Dispatch is unavailable.");
  signing_roots = "not a key set";
  EXPECT_EQ(execute(), "Command signing roots are not provisioned.");
  signing_roots = R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})";
  EXPECT_EQ(execute(), "Policy roots are not provisioned.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookExecute, SelectionIdsMustBeCanonical) {
  peer.clear_requests();
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // Each round spoils one of the three ids in a fresh request, so the two others are valid and the
  // refusal is due to that id.
  for (int member = 0; member < 3; ++member) {
    RunbookExecuteRequest asked = request();
    std::string& id = member == 0   ? asked.selection.operation_id
                      : member == 1 ? asked.selection.device_id
                                    : asked.selection.grant_id;
    // Index 8 holds the first hyphen of a UUID, so erasing it leaves 35 characters of the usual
    // 36.
    id = member == 0 ? upper(id) : std::string(id).erase(8, 1);  // upper case, or a hyphen short
    EXPECT_EQ(execute(std::move(asked)), kSaved) << member;
  }
  // The unchanged selection passes the same check, which shows that the refusals above come from
  // the edits.
  EXPECT_EQ(message(check_runbook_execution_selection(selection())), "ok");
  // The reviewed command's own check follows, with its sentence.
  Selection other = selection();
  // The digest keeps its length but begins with an upper-case letter, which is outside the
  // lower-case hex form. The sentence now differs, as it belongs to the check of the reviewed
  // command.
  other.command.review_digest = "A" + other.command.review_digest.substr(1);
  EXPECT_EQ(message(check_runbook_execution_selection(other)),
            std::string(terminal_runbook::kRefreshRunbookAuthority));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookExecute, AGrantThatIsNoLongerIssuedIsRefusedBeforeAnythingIsJournaled) {
  for (const auto& [state, consumption] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"consumed", test_support::kJournalConsumptionId},
           {"revoked", std::nullopt},
           {"expired", std::nullopt}}) {
    serve(grant_view(state, consumption));
    // Cleared in every round, so that the two expected paths are those of this state alone.
    peer.clear_requests();
    EXPECT_EQ(execute(), kSaved) << state;
    // Only the identity and the grant view were asked.
    const auto paths = test_support::request_paths(peer.requests());
    // A fatal check, because the lines below index both entries.
    ASSERT_EQ(paths.size(), 2u) << state;
    EXPECT_EQ(paths[0], "/api/auth/me");
    EXPECT_EQ(paths[1],
              "/api/terminal/tenants/tenant-a/workspaces/workspace.1/runbook-command-grants/" +
                  fixture.verified.grant.grant_id);
  }
  EXPECT_EQ(consume_posts(), 0u);
  // No storage directory exists after the three refusals, so the state of the grant is judged
  // before the data directory is touched.
  EXPECT_FALSE(anything_stored());
  // The registration went with the refusal: the same operation runs again.
  EXPECT_EQ(execute(), kSaved);
}

TEST_F(RunbookExecute, ThisPlatformEndsAtTheFirstPreparationOfTheGrantRequest) {
  // Without this the device check would refuse the grant's device and the run would end before the
  // documents served next are read.
  list_enrolled_key_as_grant_device();
  test_support::serve_runbook_grant_documents(peer, fixture.scope, kActor, command(),
                                              test_support::prepared_command_request());
  peer.clear_requests();
  EXPECT_EQ(execute(), kPrintfUnavailable);
  const std::string base = "/api/terminal/tenants/tenant-a/workspaces/workspace.1";
  const policy::Source& s = fixture.verified.grant.source;
  const std::string revision =
      base + "/runbooks/" + s.runbook_id + "/revisions/" + std::to_string(s.runbook_revision);
  const std::string grant = base + "/runbook-command-grants/" + fixture.verified.grant.grant_id;
  // The whole list is compared, so the order of the requests is fixed as well. The approvals come
  // last: the printf adapter is found unavailable only after every document of the grant request
  // has been read.
  EXPECT_EQ(test_support::request_paths(peer.requests()),
            (std::vector<std::string>{
                "/api/auth/me", grant, grant + "/request", base + "/devices",
                revision + "/commands/" + fixture.verified.grant.proposal_id, revision,
                revision + "/steps/" + s.step_id + "/commands/" + std::to_string(s.command_index) +
                    "/preparation",
                revision + "/conditions",
                base + "/sessions/" + test_support::kRunbookGrantSessionId + "/target",
                base + "/policies",
                revision + "/commands/" + fixture.verified.grant.proposal_id + "/approvals"}));
  EXPECT_EQ(consume_posts(), 0u);
  EXPECT_FALSE(anything_stored());
}

TEST_F(RunbookExecute, EverySpellingOfTheOriginMeetsOnOneBrokerKey) {
  const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                         test_support::kRunbookOperationId);
  ASSERT_TRUE(key);
  // Two trailing slashes give the same key as none, so the origin is normalised before it enters
  // the key.
  EXPECT_EQ(runbook_operation_key(std::string(desktop_api::kApiBase) + "//", fixture.scope, kActor,
                                  test_support::kRunbookOperationId),
            key);
  // The guard is kept in a variable because the registration has to stand while the execution
  // below runs into it.
  auto held = terminal_command_broker::register_active_command(broker, *key);
  ASSERT_TRUE(held);
  peer.clear_requests();
  // One slash here, none in the held key, and they still collide. The identity is asked first
  // because the user id is part of the key.
  EXPECT_EQ(execute(request(std::string(desktop_api::kApiBase) + "/")),
            "Command already in progress or broker at capacity.");
  // Refused at the registration: nothing about the grant was asked.
  EXPECT_EQ(test_support::request_paths(peer.requests()),
            (std::vector<std::string>{"/api/auth/me"}));
}

// The command through the program's table on the headless shell, signed in
// through the bridge as the front end is: only the main window reaches the
// body, and the program's build provisions no command signing roots, so
// the body ends there; neither answer asks the hosted API anything.
TEST_F(RunbookExecute, TheCommandThroughTheProgramTable) {
  // Each call builds a new app and signs in again, so nothing passes from the other window's
  // attempt to the main window's.
  const auto call = [&](std::optional<std::string> window) {
    lib::StartupParts parts;
    // The app gets a client of this fixture, which points at the peer; without it the commands
    // would have no hosted API to talk to.
    parts.new_desktop_api_client = [this] {
      return Result<std::unique_ptr<desktop_api::DesktopApiClient>>(new_client());
    };
    // A context without the program's window permissions, so the table's
    // own window rule answers the other window.
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      shell::AppContext context;
      context.identifier = "com.example.execute";
      return context;
    };
    // The handler uses the program's own command table, so the window rule and the argument
    // reading under test are the real ones.
    parts.command_handler = [](const shell::AppHandle& handle, shell::Invoke& invoke) {
      return lib::dispatch_with(lib::command_table(), handle, invoke);
    };
    test_support::HeadlessApp app(std::move(parts));
    const Json login = {
        {"url", std::string(desktop_api::kApiBase) + "/api/auth/login"},
        {"method", "POST"},
        {"headers", {{"content-type", "application/json"}}},
        {"body",
         {{"kind", "text"},
          {"value", Json{{"email", "runbook@example.test"}, {"password", "pw-runbook"}}.dump()}}}};
    // The login has to go through the bridge so that the session belongs to the app's client and
    // not to the fixture's. The requests are cleared right after it, so that what remains is the
    // command's own doing.
    const auto signed_in = app.call("desktop_api_request", Json{{"request", login}}.dump());
    EXPECT_EQ(signed_in.value["status"], 200) << signed_in.value.dump();
    peer.clear_requests();
    const Json args = {{"origin", desktop_api::kApiBase},
                       {"scope", records::write_json(fixture.scope)},
                       {"selection", records::write_json(selection())}};
    const auto answer = app.call("terminal_runbook_execute", args.dump(), std::move(window));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(peer.requests().empty());
    // A refusal reaches the front end as a JSON string and is unwrapped; an answer of another
    // shape is dumped so that a failed comparison shows it.
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  };
  // The other window gets the general refusal. The main window gets as far as the signing roots,
  // which shows that its arguments were read and the body was entered.
  EXPECT_EQ(call("other"), kSaved);
  EXPECT_EQ(call("main"), "Command signing roots are not provisioned. Dispatch is unavailable.");
}

// A second execution of the same operation, started on another thread
// while the first one waits for its grant view, is refused by the broker;
// the first one goes on to its own answer.
TEST_F(RunbookExecute, ConcurrentExecutionsOfOneOperationRegisterOnce) {
  // A consumed grant lets the first execution end with a known refusal right after its view
  // arrives, so no further documents need serving.
  serve(grant_view("consumed", test_support::kJournalConsumptionId));
  std::atomic<bool> started{false};
  std::mutex second_mutex;  // guards `second`, written on the peer's thread
  std::optional<std::string> second;
  // Built here on the test's own thread, so that the hook does nothing with the fixture's services
  // except use them.
  auto second_services = execution_services();
  peer.set_request_hook([&](const httplib::Request& asked) {
    // The path is tested first, so the flag is taken by a grant view request and not by the
    // identity request before it. exchange then lets just the first such request start the second
    // execution.
    if (!asked.path.ends_with("/runbook-command-grants/" + fixture.verified.grant.grant_id) ||
        started.exchange(true))
      return;
    // The hook runs before the peer answers, so the first execution is still waiting and still
    // holds its registration. The second has to be refused at the broker while that is so.
    auto answer = run_runbook_execution(second_services, broker, request());
    std::lock_guard hold(second_mutex);
    second = answer ? answer->dump() : answer.error().message;
  });
  EXPECT_EQ(execute(), kSaved);
  // The hook refers to local variables of this test and is removed before they go out of scope.
  peer.set_request_hook(nullptr);
  std::lock_guard hold(second_mutex);
  EXPECT_EQ(second, "Command already in progress or broker at capacity.");
  // Both registrations are gone.
  EXPECT_EQ(execute(), kSaved);
}

// An execution that reached its dispatch: the consumed journal at the
// execution's own journal path under the data directory, registered in the
// broker under the operation's key.
struct RunbookExecuteDispatched : RunbookExecute {
  test_support::SettableClock clock{test_support::kRunbookPreparedAt};
  // The adapter reports the fixture's success without running a command. The fixture is a member
  // of the base and is thus ready when this member is built.
  test_support::JournalingRunbookAdapter adapter{fixture.succeeded_report(),
                                                 test_support::kRunbookPreparedAt};
  test_support::KeepingProcessProofRetention retention;

  fs::path journal_path() const {
    // The path has to be the one the execution itself would use: a history key from origin, scope
    // and user, then the grant id. The operation id plays no part in it, so the history can find
    // the journal without knowing the operation.
    const auto key = runbook_history_key(desktop_api::kApiBase, fixture.scope, kActor);
    return data.path() / terminal_identity::kIdentifier / "runbook-command-grants-v1" / "journals" /
           key.value() / fixture.verified.grant.grant_id;
  }
  // The services hold plain pointers to the adapter and the retention, both owned by the fixture,
  // so they must not be used after the test has ended.
  RunbookExecutionServices doubles() {
    RunbookExecutionServices out = execution_services(clock);
    out.platform.adapter = &adapter;
    out.platform.retention = &retention;
    return out;
  }
  AuthorizedRunbookExecution dispatched() {
    // The parent alone is created here; the grant's own directory is left to the call that opens
    // the dispatch.
    fs::create_directories(journal_path().parent_path());
    // The token starts empty because consuming needs the opened dispatch, which already lives
    // inside this structure; it is filled in on the next line.
    AuthorizedRunbookDispatch authorized{
        test_support::open_runbook_test_dispatch(fixture, journal_path()), {}};
    authorized.token = test_support::consume_runbook_test_dispatch(fixture, authorized.dispatch);
    const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                           test_support::kRunbookOperationId);
    auto guard = terminal_command_broker::register_active_command(broker, key.value());
    EXPECT_TRUE(guard);
    // The account generation is read now and travels with the execution. finish_runbook_execution
    // can then tell whether another account has signed in since.
    return {request(), std::make_unique<terminal_command_broker::ActiveCommand>(std::move(*guard)),
            std::make_unique<terminal_identity::DeviceKey>(fixture_device_key()),
            client->account_generation(), std::move(authorized)};
  }
  // The execution's dispatch worker, then its answer.
  Result<Json> run_and_finish(RunbookExecutionServices& with,
                              AuthorizedRunbookExecution execution) {
    // A reference into execution, which stays valid until the move below. The worker therefore has
    // to be done before the execution is handed to finish_runbook_execution.
    auto& authorized = std::get<AuthorizedRunbookDispatch>(execution.outcome);
    auto worker = terminal_runbook_dispatch::consume_runbook_dispatch(
        authorized.dispatch, authorized.token, runbook_worker_options(with, execution));
    return finish_runbook_execution(*client, std::move(execution), std::move(worker));
  }
  bool registered() {
    const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                           test_support::kRunbookOperationId);
    // Registration is tried as a probe. When it succeeds, the guard is a temporary that ends with
    // the expression, so asking leaves nothing behind; a failure is read as the key being held.
    return !terminal_command_broker::register_active_command(broker, key.value());
  }
};

TEST_F(RunbookExecuteDispatched, TheWorkerAnswersWithTheSignedOutcomeAndTheHistoryFindsItsJournal) {
  RunbookExecutionServices with = doubles();
  auto answer = run_and_finish(with, dispatched());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["kind"], "terminal_runbook_execution_response");
  EXPECT_EQ((*answer)["report"]["outcome"], "succeeded");
  EXPECT_EQ((*answer)["report"]["consumption_id"], test_support::kJournalConsumptionId);
  ASSERT_TRUE((*answer)["process_proof"].is_object());
  EXPECT_EQ((*answer)["process_proof"]["outcome"]["kind"], "device_runbook_process_outcome");
  // The signed outcome was handed to retention once, and the key was free again as soon as the
  // answer was given.
  EXPECT_EQ(retention.kept.size(), 1u);
  EXPECT_FALSE(registered());

  // The history over the journal the execution wrote ends where this
  // platform keeps no process proof.
  serve(grant_view("consumed", test_support::kJournalConsumptionId));
  const DirectoryHistoryStore journals;
  const RunbookHistoryServices history{
      client.get(), terminal_identity::kIdentifier, &journals,
      [path = data.path()](std::string_view identifier) -> Result<fs::path> {
        return path / identifier;
      }};
  // A history request names the device, grant and command but no operation, since the journal is
  // found by user and grant.
  auto prepared = prepare_runbook_local_history(
      history, {desktop_api::kApiBase,
                fixture.scope,
                {fixture.verified.grant.device_id, fixture.verified.grant.grant_id, command()}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(message(runbook_observation_worker(prepared->task)), kDurability);
}

TEST_F(RunbookExecuteDispatched, AFailedOrLostWorkerIsTheUncertainDispatchReport) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost" : "failed");
    // Both rounds use the same grant and so the same journal path; the consumed journal of the
    // first round has to go before dispatched() opens a new one.
    fs::remove_all(journal_path());
    // Built with a failure instead of a report, so the worker ends in an error after the dispatch
    // was already permitted.
    test_support::JournalingRunbookAdapter failing(
        fail("The finite diagnostic adapter is unavailable on this platform."),
        test_support::kRunbookPreparedAt);
    RunbookExecutionServices with = doubles();
    with.platform.adapter = &failing;
    AuthorizedRunbookExecution execution = dispatched();
    // Left empty in the "lost" round, which stands for a worker that gave no result at all. The
    // failed round puts an error in it, and both must give the same report.
    std::optional<Result<terminal_runbook_outcome::ProcessOutcome>> worker;
    if (!lost) {
      auto& authorized = std::get<AuthorizedRunbookDispatch>(execution.outcome);
      worker = terminal_runbook_dispatch::consume_runbook_dispatch(
          authorized.dispatch, authorized.token, runbook_worker_options(with, execution));
    }
    auto answer = finish_runbook_execution(*client, std::move(execution), std::move(worker));
    ASSERT_TRUE(answer) << answer.error().message;
    // Neither case may be reported as failed: the grant was consumed and the command may have run.
    // The consumption id is known and given, while the proof is null because no outcome was
    // signed.
    EXPECT_EQ((*answer)["report"]["outcome"], "unknown");
    EXPECT_EQ((*answer)["report"]["code"], "dispatch_outcome_uncertain");
    EXPECT_EQ((*answer)["report"]["consumption_id"], test_support::kJournalConsumptionId);
    EXPECT_TRUE((*answer)["process_proof"].is_null());
    EXPECT_FALSE(registered());
  }
}

TEST_F(RunbookExecuteDispatched, AnAccountChangedWhileTheWorkerRanIsRefusedThoughDispatched) {
  RunbookExecutionServices with = doubles();
  AuthorizedRunbookExecution execution = dispatched();
  auto& authorized = std::get<AuthorizedRunbookDispatch>(execution.outcome);
  auto worker = terminal_runbook_dispatch::consume_runbook_dispatch(
      authorized.dispatch, authorized.token, runbook_worker_options(with, execution));
  // The worker itself succeeded, so the refusal that follows is due to the change of account
  // alone.
  ASSERT_TRUE(worker) << worker.error().message;
  // Signing in as someone else changes the client's account after dispatched() recorded its
  // generation. The result belongs to the earlier account and must not be shown to the new one,
  // though the registration is still released.
  ASSERT_TRUE(login("ada@example.test", "pw-ada"));  // another account signs in
  EXPECT_EQ(message(finish_runbook_execution(*client, std::move(execution), std::move(worker))),
            kSaved);
  EXPECT_FALSE(registered());
}

// One step command from its preparation to its signed outcome, with the
// printf inspection, grant storage, grant-state store, journal opener,
// command adapter and retention of the tests. The device is enrolled and
// signs; the hosted API peer holds what the reviewers' service would (the
// command entry built from the prepared request, two current votes) and
// issues and consumes the grant with its own keys. The test's clock stands
// at one second, and the peer signs its policy documents at that second.
constexpr std::uint64_t kRunAt = test_support::kStepObservedAt + 60;
const std::string kRunGrantId = "5f3c1a9e-7b2d-4e6f-8a0c-1d2e3f4a5b6c";
// One authority digest is used in the command selection, in both votes and in the approval view;
// they have to agree for the grant request to be prepared.
const std::string kRunAuthority(64, '3');
const std::string kCancelled = "Command cancelled or application identity changed.";
using terminal_command_journal::Phase;

// The journal opener of the tests, which also reopens a journal a
// previous execution left (as a platform's journal service does), then
// runs `after`.
class ReopeningJournalOpener final : public terminal_command_journal::DispatchJournalOpener {
 public:
  // path_ is copied before opener_ takes the argument by move. That rests on path_ being declared
  // above opener_, as members are initialized in declaration order; swapped, path_ would be copied
  // from a moved-from path.
  ReopeningJournalOpener(fs::path path, const Clock& clock, std::function<void()> after)
      : path_(path), opener_(std::move(path), clock), after_(std::move(after)) {}
  Result<terminal_command_journal::CommandJournal> open(
      terminal_command_journal::Binding binding,
      std::optional<terminal_command_journal::RunbookContext> context) const override {
    // The presence of current.json decides. An existing journal is loaded as it stands and the
    // binding and context given are not used; otherwise the plain test opener creates one from
    // them.
    Result<terminal_command_journal::CommandJournal> opened =
        fs::exists(path_ / "current.json") ? reopen() : opener_.open(binding, context);
    // Runs after the opening, whether or not it succeeded, so a cancellation made here finds the
    // journal in its first phase.
    if (after_) after_();
    return opened;
  }

 private:
  Result<terminal_command_journal::CommandJournal> reopen() const {
    // A journal that cannot be loaded passes its error on through TRY; it is not replaced by a new
    // one.
    terminal_command_journal::State state =
        TRY(terminal_command_journal::load_command_journal(path_));
    return terminal_command_journal::CommandJournal{path_, std::move(state)};
  }

  fs::path path_;
  test_support::DirectoryJournalOpener opener_;
  std::function<void()> after_;
};

// Holds one step's documents and the doubles for a complete run. The documents are built by
// initializers from scope and actor, the device's id and key come from SetUp(), and command,
// packet and request_view are filled by the helpers in turn.
struct RunbookExecuteFullRun : terminal_identity::IdentityTest {
  policy::Scope scope = test_support::kRunbookScope;
  std::string actor = test_support::kRunbookActor;
  // One settable clock is shared by the identity services, the policy state, the journals and the
  // grant preparation, so ages and expiry times are exact and do not depend on how long the test
  // takes.
  test_support::SettableClock clock{kRunAt};
  test_support::FixedPrintfDiagnostic inspection{
      std::string(test_support::kPrintfExecutableDigest)};
  // The reported output is the literal itself, with the digest computed from that same text, so
  // report and digest agree.
  test_support::JournalingRunbookAdapter adapter{
      terminal_command_broker::CommandWorkerReport{
          terminal_command_journal::Outcome::succeeded, "succeeded", 0,
          crypto::sha256_hex(test_support::kRunbookLiteral), test_support::kRunbookLiteral},
      kRunAt};
  test_support::KeepingProcessProofRetention retention;
  test_support::PolicyService service;
  test_support::TempDir data;
  terminal_distribution::PolicyStateLock state_lock;
  terminal_command_broker::Broker broker;
  std::string device_id;
  // Optional because there is no key until SetUp() has enrolled the device and fetched its
  // identity.
  std::optional<terminal_identity::DeviceKey> key;
  Json revision = test_support::step_revision(scope, actor);
  Json source = test_support::step_source(revision);
  Json snapshot = test_support::step_conditions_snapshot(revision, actor);
  Json preparation = test_support::step_preparation(
      revision, source,
      test_support::procedure_conditions_digest(revision, snapshot, "step-1", scope, actor), scope,
      actor);
  terminal_runbook::GrantSelection command;
  std::string grant_id = kRunGrantId;  // of the grant grant() has the peer issue
  // Runs when the execution opens its journal, after the opening.
  std::function<void()> on_journal_open;

  void SetUp() override {
    IdentityTest::SetUp();
    sign_in();
    // Enrolment gives the device id, and the identity fetched afterwards gives the matching
    // private key. The session target served at the end of the setup names this id, so it cannot
    // be served earlier.
    auto device = terminal_identity::enroll_device(services(), desktop_api::kApiBase, scope);
    ASSERT_TRUE(device) << message(device);
    device_id = device->device_id;
    auto signed_in =
        terminal_identity::fetch_app_identity(services(), desktop_api::kApiBase, scope, false);
    ASSERT_TRUE(signed_in) << message(signed_in);
    key.emplace(std::move(signed_in->device_key));
    // The device list is cut down for every request of the test. A case that installs its own
    // editor has to repeat this part.
    peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
      if (kind == "devices") test_support::device_list_only(answer);
    });
    peer.set_policy_distribution({.at = kRunAt});
    const std::string at = "runbooks/" + source["runbook_id"].get<std::string>() + "/revisions/1";
    peer.set_runbook_document(at, {{"entry", revision}});
    peer.set_runbook_document(at + "/conditions", test_support::conditions_response(snapshot));
    peer.set_runbook_document(at + "/steps/step-1/commands/0/preparation",
                              {{"preparation", preparation}});
    // The target is built for this actor and this device, because the step request refuses a
    // session bound to another user.
    peer.set_session_target(
        test_support::kStepSession,
        test_support::step_session_target(scope, actor, device_id, test_support::kStepSession));
  }

  // The step command prepared and signed by the device, then the review
  // and the approvals the service keeps for it.
  void prepare_and_approve() {
    // A fatal check in this helper ends the helper and not the test that called it, so a failure
    // here is usually followed by others further on.
    auto prepared = terminal_runbook::prepare_runbook_command(
        {services(clock), &inspection},
        {desktop_api::kApiBase, scope, device_id, test_support::kStepSession,
         test_support::step_selection(source), std::nullopt});
    ASSERT_TRUE(prepared) << message(prepared);
    const Json& request = (*prepared)["request"];
    // The general review entry is the starting point; the lines below tie it to this run's device,
    // binding, policy and request.
    review::Entry reviewed = test_support::printf_review_entry();
    reviewed.record.proposal.device_id = device_id;
    reviewed.record.target.binding_id = test_support::kStepBinding;
    reviewed.record.target.accepted_revision_id = test_support::kStepAcceptedRevision;
    // The target revision is the binding id, as in the step's session target, where the two ids
    // are the same as well.
    reviewed.record.proposal.target_revision_id = test_support::kStepBinding;
    // Publication 1 at generation 1, and the proposal's policy digest is copied from this
    // reference below, so the two cannot drift apart.
    reviewed.record.policy = {test_support::PolicyService::publication_id(1), 1,
                              test_support::PolicyService::candidate_digest()};
    reviewed.record.proposal.policy_digest = reviewed.record.policy.digest;
    // The request id is drawn at random for each preparation, so it has to be read from the
    // prepared request. The digest on the next line covers the whole request, id included.
    reviewed.record.request_id = request["diagnostic"]["request_id"].get<std::string>();
    reviewed.record.request_digest = *terminal_runbook::canonical_sha256_128k(request);
    // Comes after the last edit to the reviewed entry and before it is written into the record; a
    // later edit would leave its seal out of date.
    test_support::reseal_review(reviewed);
    const std::string key_text = key->public_key_text();
    const Json record = {{"schema_version", 1},
                         {"kind", "terminal_runbook_command_review"},
                         {"tenant_id", scope.tenant_id},
                         {"workspace_id", scope.workspace_id},
                         {"request", request},
                         {"requester_id", actor},
                         {"device_public_key", key_text},
                         {"signature", (*prepared)["signature"]},
                         {"device_public_key_digest", crypto::sha256_hex(key_text)},
                         {"source_command_json", preparation["source_command_json"]},
                         {"source_ids", preparation["source_ids"]},
                         {"diagnostic", records::write_json(reviewed.record)}};
    // The digest covers the complete record, signature included. It then serves as the review
    // digest in the command selection, in the votes and in the approval view, which is why the
    // entry is built before all three.
    const Json entry = {{"record", record},
                        {"digest", *terminal_runbook::canonical_sha256_128k(record)},
                        {"status", "prepared"},
                        {"approval_available", false},
                        {"dispatch_authorized", false}};
    command = {*records::read_json_value<policy::Source>(source), test_support::kStepProposal,
               entry["digest"].get<std::string>(), kRunAuthority};
    peer.set_runbook_command(test_support::kStepProposal, nlohmann::json::parse(entry.dump()));
    peer.set_runbook_approvals(test_support::kStepProposal,
                               nlohmann::json::parse(approval_view(request, entry).dump()));
  }

  Json approval_view(const Json& request, const Json& entry) const {
    // The same receipt goes into each vote and into the view itself, so the policy decision reads
    // the same in every place.
    const Json receipt = {
        {"evaluator", "cedar-4.12.0"},
        {"schema", "varex-boundary-1"},
        {"application_decision", "Allow"},
        {"code", "allowed"},
        {"input_digest", std::string(64, '4')},
        {"risk", "observational"},
        {"cedar", {{"decision", "Allow"}, {"reasons", {"policy0"}}, {"errors", Json::array()}}},
        {"obligations", Json::array()},
        {"fallback_authorized", false}};
    // These five members are merged into each vote and into the view, which binds all of them to
    // one source and one set of conditions.
    const Json bound = {{"tenant_id", scope.tenant_id},
                        {"workspace_id", scope.workspace_id},
                        {"source", request["source"]},
                        {"source_state_digest", request["source_state_digest"]},
                        {"conditions_digest", request["conditions_digest"]}};
    Json votes = Json::array();
    // Two rounds, matching required_approvers and current_approvals in the view below; a different
    // number of votes needs those changed too.
    for (int n = 0; n < 2; ++n) {
      Json vote = {{"schema_version", 1}, {"kind", "terminal_runbook_command_vote"}};
      vote.update(bound);
      // Adding 10 to n keeps the suffix at two digits, so the last group has ten zeros and "10" or
      // "11", twelve digits as a UUID requires. The reviewers differ from each other and from the
      // requester.
      vote.update(
          Json{{"vote_id", "aaaaaaaa-0000-4000-8000-0000000000" + std::to_string(10 + n)},
               {"request_id", "bbbbbbbb-0000-4000-8000-0000000000" + std::to_string(10 + n)},
               {"proposal_id", test_support::kStepProposal},
               {"revision", 1},
               {"review_digest", entry["digest"]},
               {"command_digest", entry["record"]["diagnostic"]["command_digest"]},
               {"requester_id", actor},
               {"reviewer_id", "reviewer-" + std::to_string(n)},
               {"delegation_id", nullptr},
               {"decision", "approve"},
               {"authority_digest", kRunAuthority},
               {"rules_digest", std::string(64, '5')},
               {"registry_digest", std::string(64, '6')},
               {"requester_epoch", 1},
               {"reviewer_epoch", 2},
               {"device_epoch", 3},
               {"policy_receipt", receipt},
               {"voted_at", kRunAt - 30},
               {"expires_at", kRunAt + 100}});
      // The digest is taken once the vote is complete, and the wrapper with its status lies
      // outside of it.
      votes.push_back({{"vote", vote},
                       {"digest", *terminal_runbook::canonical_sha256_128k(vote)},
                       {"status", "current"},
                       {"can_revoke", false}});
    }
    Json view = {{"schema_version", 1}, {"kind", "terminal_runbook_command_approval_view"}};
    view.update(bound);
    // The authority expires 60 s after kRunAt, before the votes do at 100 s; the clock stands at
    // kRunAt, so both are still valid during the run.
    view.update(Json{{"actor_id", actor},
                     {"proposal_id", test_support::kStepProposal},
                     {"revision", 1},
                     {"review_digest", entry["digest"]},
                     {"command_status", "prepared"},
                     {"authority_digest", kRunAuthority},
                     {"status", "quorum_met"},
                     {"required_approvers", 2},
                     {"current_approvals", 2},
                     {"votes", votes},
                     {"can_vote", false},
                     {"policy_receipt", receipt},
                     {"authority_expires_at", kRunAt + 60},
                     {"rules_digest", std::string(64, '5')},
                     {"registry_digest", std::string(64, '6')},
                     {"grant_available", false},
                     {"dispatch_authorized", false}});
    return view;
  }

  // The grant request prepared and signed by the device, then the grant
  // the peer issues for it: its terms are those of the service's records,
  // which a second preparation on this device yields as well.
  void grant() {
    // Needs prepare_and_approve() first, because the command selection is empty until then. The
    // proof holds the request with the device's signature.
    auto proof = terminal_runbook_authorization::runbook_grant_prepare(
        services(clock), inspection, desktop_api::kApiBase, scope, device_id, command);
    ASSERT_TRUE(proof) << message(proof);
    const Json& signed_request = (*proof)["request"];
    // The second preparation is given the first one's request id, as a newly drawn one would make
    // the two requests differ. It yields the typed request and the execution, which the signed
    // proof does not give in that form.
    auto full = terminal_runbook_authorization::prepare_runbook_grant(
        {*client, inspection, clock, system_random()},
        {desktop_api::kApiBase, scope, actor, device_id, command, key->public_key_text(),
         signed_request["request_id"].get<std::string>()});
    ASSERT_TRUE(full) << message(full);
    const terminal_runbook::GrantRequest& r = full->request;
    // Equality of the two is what allows the grant below to be filled from r while its digest is
    // taken from the signed request.
    ASSERT_EQ(terminal_runbook::write_grant_request(r), signed_request);

    policy::runbook::Grant g;
    g.tenant_id = r.tenant_id;
    g.workspace_id = r.workspace_id;
    g.grant_id = grant_id;
    g.request_id = r.request_id;
    // Binds the grant to the request exactly as the device signed it.
    g.request_digest = records::canonical_digest_value(signed_request).value();
    g.requester_id = r.requester_id;
    g.device_id = r.device_id;
    g.session_id = r.session_id;
    g.proposal_id = r.proposal_id;
    g.review_digest = r.review_digest;
    g.command_digest = r.command_digest;
    g.target_binding_id = r.target_binding_id;
    g.accepted_revision_id = r.accepted_revision_id;
    g.target_generation = r.target_generation;
    g.policy_revision_id = r.policy_revision_id;
    g.policy_digest = r.policy_digest;
    g.policy_generation = r.policy_generation;
    g.config_digest = r.config_digest;
    g.authority_digest = r.authority_digest;
    g.rules_digest = r.rules_digest;
    g.registry_digest = r.registry_digest;
    g.requester_epoch = 1;
    g.device_epoch = 1;
    g.required_approvers = r.required_approvers;
    g.approvals = r.approvals;
    g.source = r.source;
    g.source_state_digest = r.source_state_digest;
    g.conditions_digest = r.conditions_digest;
    // The peer signs the grant over the dispatch request derived from the same execution, issued
    // at the second where the test clock stands.
    packet = peer.issue_runbook_grant(
        g, terminal_runbook_authorization::dispatch_request(r.execution), kRunAt);
    // Built after the packet, because it carries the packet's digest beside the device's proof.
    request_view = {{"schema_version", 1},
                    {"kind", "terminal_runbook_grant_request_view"},
                    {"tenant_id", scope.tenant_id},
                    {"workspace_id", scope.workspace_id},
                    {"actor_id", actor},
                    {"grant_id", grant_id},
                    {"grant_digest", packet["digest"]},
                    {"proof", nlohmann::json::parse(proof->dump())},
                    {"dispatch_authorized", false}};
    serve_grant("issued", std::nullopt);
  }
  void serve_grant(const std::string& state, std::optional<std::string> consumption) {
    nlohmann::json view = {{"schema_version", 1},
                           {"kind", "terminal_runbook_grant_view"},
                           {"tenant_id", scope.tenant_id},
                           {"workspace_id", scope.workspace_id},
                           {"actor_id", actor},
                           {"packet", packet},
                           {"state", state},
                           {"consumption_id", nullptr},
                           {"process_outcome", nullptr},
                           {"dispatch_authorized", false}};
    // Both members start as null and are set together, so a view without a consumption does not
    // claim a process outcome.
    if (consumption) {
      view["consumption_id"] = *consumption;
      view["process_outcome"] = "unobserved";
    }
    // Uses the packet and request view of the latest grant() call, so a test can change the state
    // of the same grant without issuing it again.
    peer.set_runbook_grant(grant_id, view, request_view);
  }

  // Unlike the services of the earlier fixtures, every platform part is filled in here, so the run
  // can pass the grant storage, the grant state and the journal. Each call makes new services over
  // the same doubles, so what they recorded adds up over a test.
  RunbookExecutionServices doubles() {
    return RunbookExecutionServices{
        .policy =
            terminal_distribution::PolicySyncServices{
                .identity = services(clock),
                .state =
                    terminal_distribution::PolicyStateServices{
                        .credentials = cell, .lock = state_lock, .clock = clock, .before_step = {}},
                .roots_setting = std::string(terminal_distribution::policy_roots_setting()),
                .data_directory = [path = data.path()](std::string_view identifier)
                    -> Result<fs::path> { return path / identifier; }},
        .platform = RunbookExecutionPlatform{
            .printf = &inspection,
            .open_grant_storage = [](const fs::path& directory) -> Result<void> {
              std::error_code failed;
              fs::create_directories(directory, failed);
              // Replaces the permissions with read, write and search for the owner alone. The
              // error code is used instead of an exception, so a failure becomes the storage
              // sentence.
              fs::permissions(directory, fs::perms::owner_all, failed);
              if (failed)
                return fail("Finite command grant storage is unavailable on this platform.");
              return {};
            },
            .grant_states = &provided_grant_state_storage(),
            .grant_state_services = GrantStateServices{.credentials = cell},
            .journals =
                [this](const fs::path& path) {
                  // on_journal_open is copied when the opener is made, during the execution. A
                  // case therefore has to set it before it calls execute().
                  return std::unique_ptr<terminal_command_journal::DispatchJournalOpener>(
                      std::make_unique<ReopeningJournalOpener>(path, clock, on_journal_open));
                },
            .adapter = &adapter,
            .retention = &retention},
        .signing_roots = R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})"};
  }
  RunbookExecuteRequest request() const {
    return {desktop_api::kApiBase, scope,
            Selection{test_support::kRunbookOperationId, device_id, grant_id, command}};
  }
  Result<Json> execute() { return run_runbook_execution(doubles(), broker, request()); }
  // The front end's cancellation of this execution, as the cancel command
  // gives it.
  void cancel() {
    // Asks the peer for the identity first, as the front end's command does, and then expects the
    // operation to be registered; calling it with no execution running fails the expectation.
    auto cancelled = cancel_runbook_command(*client, broker, desktop_api::kApiBase, scope,
                                            test_support::kRunbookOperationId);
    EXPECT_TRUE(cancelled) << message(cancelled);
  }

  fs::path journal_path() const {
    const auto history = runbook_history_key(desktop_api::kApiBase, scope, actor);
    return data.path() / terminal_identity::kIdentifier / "runbook-command-grants-v1" / "journals" /
           history.value() / grant_id;
  }
  std::size_t consume_posts() const {
    std::size_t posts = 0;
    for (const auto& asked : peer.runbook_command_grant_log())
      posts += asked.path.ends_with("/consume") ? 1 : 0;
    return posts;
  }
  // The phases of the journal the execution wrote, in order.
  std::vector<Phase> journal_phases() const {
    // A journal that does not load fails the expectation and gives an empty list, so the caller's
    // comparison fails as well instead of reading a missing value.
    auto loaded = terminal_command_journal::load_command_journal(journal_path());
    EXPECT_TRUE(loaded) << message(loaded);
    std::vector<Phase> phases;
    if (loaded)
      for (const auto& event : loaded->events) phases.push_back(event.data.phase);
    return phases;
  }

  // Kept from the last grant() so that serve_grant() can show the same packet again in another
  // state.
  nlohmann::json packet;
  nlohmann::json request_view;
};

TEST_F(RunbookExecuteFullRun, PrepareGrantExecuteToTheSignedOutcomeThenTheHistory) {
  prepare_and_approve();
  grant();
  peer.clear_requests();
  auto answer = execute();
  ASSERT_TRUE(answer) << message(answer);
  EXPECT_EQ((*answer)["kind"], "terminal_runbook_execution_response");
  const Json& report = (*answer)["report"];
  EXPECT_EQ(report["outcome"], "succeeded");
  EXPECT_EQ(report["operation_id"], test_support::kRunbookOperationId);
  EXPECT_EQ(report["grant_id"], kRunGrantId);
  // Fatal, because the id is read as a string further down when the consumed view is served.
  ASSERT_TRUE(report["consumption_id"].is_string());
  ASSERT_TRUE((*answer)["process_proof"].is_object());
  EXPECT_EQ((*answer)["process_proof"]["outcome"]["kind"], "device_runbook_process_outcome");
  EXPECT_EQ(retention.kept.size(), 1u);
  // One dispatch and one consume request: the proofs are taken twice, but the command itself runs
  // once.
  EXPECT_EQ(adapter.dispatches.size(), 1u);
  EXPECT_EQ(consume_posts(), 1u);
  // Every proof taken again: the grant request prepared twice (each
  // preparation ends at the approval view) and the policy synchronised
  // twice.
  const auto asked = test_support::request_paths(peer.requests());
  const auto count = [&asked](std::string_view tail) {
    return std::count_if(asked.begin(), asked.end(),
                         [tail](const std::string& path) { return path.ends_with(tail); });
  };
  EXPECT_EQ(count("/approvals"), 2);
  EXPECT_EQ(count("/policy-distribution/sync"), 2);
  // consume_pending is written before the consume request goes out, and the dispatch boundary
  // before the command starts. An interruption at either point therefore leaves a trace that
  // something may already have happened.
  EXPECT_EQ(journal_phases(),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::consumed,
                                Phase::dispatch_boundary, Phase::started, Phase::finished}));

  // The same grant again: its journal is past its first phase, so nothing
  // is sent and the report says no replay.
  auto again = execute();
  ASSERT_TRUE(again) << message(again);
  // The repeat is a successful answer with a code of its own, not an error. The total of consume
  // requests stays at 1.
  EXPECT_EQ((*again)["report"]["code"], "retained_metadata_no_replay");
  EXPECT_EQ(consume_posts(), 1u);

  // The history over the journal the run wrote, once the service shows the
  // grant consumed, ends where this platform keeps no process proof.
  serve_grant("consumed", report["consumption_id"].get<std::string>());
  const DirectoryHistoryStore journals;
  const RunbookHistoryServices history{
      client.get(), terminal_identity::kIdentifier, &journals,
      [path = data.path()](std::string_view identifier) -> Result<fs::path> {
        return path / identifier;
      }};
  auto prepared = prepare_runbook_local_history(
      history, {desktop_api::kApiBase, scope, {device_id, kRunGrantId, command}});
  ASSERT_TRUE(prepared) << message(prepared);
  EXPECT_EQ(message(runbook_observation_worker(prepared->task)), kDurability);
}

// A cancellation is noticed at the next checkpoint: before the consume
// request is journaled the execution stops with the cancellation sentence
// and nothing is consumed; after it, the consumption is uncertain, which
// the report and the journal's "unknown" finish say.
TEST_F(RunbookExecuteFullRun, CancellationAtTheCheckpointsAroundTheConsumeRequest) {
  prepare_and_approve();
  // One grant serves all three runs of this test, since the first two stop before it is consumed.
  grant();
  struct Case {
    const char* name;
    std::function<void(RunbookExecuteFullRun&)> arrange;
    std::vector<Phase> phases;  // empty: no journal
  };
  const std::string sync_route = "/policy-distribution/sync";
  // The order of the cases counts because they share a journal path: the first expects no journal
  // at all, the second leaves one in its first phase, and the run after the loop continues that
  // one.
  const std::vector<Case> cases = {
      {"during the first policy synchronisation",
       [sync_route](RunbookExecuteFullRun& t) {
         // Cancels in the broker directly, with no request to the peer from inside the peer's own
         // hook. The key is the one the execution registered under, so its flag is raised while it
         // waits for this answer.
         t.peer.set_request_hook([&t, sync_route](const httplib::Request& asked) {
           // The execution stops at the checkpoint after this request,
           // so no second synchronisation follows.
           if (!asked.path.ends_with(sync_route)) return;
           (void)terminal_command_broker::cancel_active_command(
               t.broker, runbook_operation_key(desktop_api::kApiBase, t.scope, t.actor,
                                               test_support::kRunbookOperationId)
                             .value());
         });
       },
       {}},
      {"while the journal opens",
       [](RunbookExecuteFullRun& t) { t.on_journal_open = [&t] { t.cancel(); }; },
       {Phase::received}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    EXPECT_EQ(message(execute()), kCancelled);
    // Both hooks are cleared after each case, whichever one it used, so the next case is cancelled
    // at its own point alone.
    peer.set_request_hook(nullptr);
    on_journal_open = nullptr;
    EXPECT_EQ(consume_posts(), 0u);
    EXPECT_TRUE(adapter.dispatches.empty());
    // An empty list means that the journal path must not exist; reading the phases in that case
    // would fail on loading.
    if (c.phases.empty())
      EXPECT_FALSE(fs::exists(journal_path()));
    else
      EXPECT_EQ(journal_phases(), c.phases);
  }

  // After the consume request was journaled and sent, a cancellation makes
  // the consumption uncertain: no failure sentence, a report, and a
  // journal finished "unknown". The journal the cancelled execution left
  // in its first phase is continued.
  peer.set_request_hook([this](const httplib::Request& asked) {
    // The answer to this request may already mean that the grant is spent, so the cancellation
    // comes too late for a plain refusal.
    if (asked.path.ends_with("/consume"))
      (void)terminal_command_broker::cancel_active_command(
          broker, runbook_operation_key(desktop_api::kApiBase, scope, actor,
                                        test_support::kRunbookOperationId)
                      .value());
  });
  auto answer = execute();
  peer.set_request_hook(nullptr);
  ASSERT_TRUE(answer) << message(answer);
  EXPECT_EQ((*answer)["report"]["outcome"], "unknown");
  EXPECT_EQ((*answer)["report"]["code"], "consumption_or_final_authority_uncertain");
  // The id is null because no consumption was confirmed, unlike the report of a lost worker, where
  // the consumption is certain and only the outcome is not.
  EXPECT_TRUE((*answer)["report"]["consumption_id"].is_null());
  EXPECT_TRUE((*answer)["process_proof"].is_null());
  // The log covers the whole test, so this also confirms that the two cancelled runs sent none.
  EXPECT_EQ(consume_posts(), 1u);
  EXPECT_TRUE(adapter.dispatches.empty());
  // A single received phase at the front shows that the earlier journal was carried on and not
  // started again.
  EXPECT_EQ(journal_phases(),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::finished}));
}

// A consume request that fails at the service, or a consumption the
// verification refuses (one the service marks a replay), comes after the
// consume request was journaled: the answer is the uncertainty report,
// never a failure sentence, the journal finishes "unknown" and nothing runs.
TEST_F(RunbookExecuteFullRun, AFailedOrRefusedConsumptionIsReportedUncertain) {
  prepare_and_approve();
  // Each case has a grant id of its own and so a journal path of its own; with a shared id the
  // second run would meet a finished journal and send nothing.
  const std::vector<std::pair<std::string, std::function<void(RunbookExecuteFullRun&)>>> cases = {
      {"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
       [](RunbookExecuteFullRun& t) { t.peer.fail_runbook_route("runbook_consume", 503); }},
      {"2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a",
       [](RunbookExecuteFullRun& t) {
         // Takes back the 503 that the first case set, so that the consume request is answered and
         // the edited answer reaches the verification.
         t.peer.fail_runbook_route("runbook_consume", 0);
         // Takes the place of the editor from SetUp(), so cutting down the device list is repeated
         // here. Marking the answer as replayed is the one change that matters to this case.
         t.peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
           if (kind == "devices") test_support::device_list_only(answer);
           if (kind == "runbook_consume") answer["replayed"] = true;
         });
       }},
  };
  std::size_t posts = 0;
  for (const auto& [id, change] : cases) {
    SCOPED_TRACE(id);
    // Set before grant(), because the issued packet, the execution request and journal_path() all
    // read it.
    grant_id = id;
    grant();
    // Applied after the grant is issued, so the preparation and the issuing run undisturbed and
    // the failure meets the consume request.
    change(*this);
    auto answer = execute();
    ASSERT_TRUE(answer) << message(answer);
    EXPECT_EQ((*answer)["report"]["outcome"], "unknown");
    EXPECT_EQ((*answer)["report"]["code"], "consumption_or_final_authority_uncertain");
    EXPECT_TRUE((*answer)["report"]["consumption_id"].is_null());
    EXPECT_TRUE((*answer)["process_proof"].is_null());
    // The log adds up over the cases, so the expected total is 1 after the first and 2 after the
    // second: each execution sends one consume request and does not try again.
    EXPECT_EQ(consume_posts(), ++posts);
    // The adapter must stay untouched: an unconfirmed consumption gives no permission to run the
    // command.
    EXPECT_TRUE(adapter.dispatches.empty());
    EXPECT_EQ(journal_phases(),
              (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::finished}));
  }
}

}  // namespace execute_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
