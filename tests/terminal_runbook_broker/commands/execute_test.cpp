// The runbook execution against the hosted API peer: the root sets and the
// selection before any request, the grant view that must still be issued,
// the broker key shared by every spelling of the origin, and this
// platform's end at the first preparation of the grant request, with
// nothing journaled and no consume request sent.
#include "src/terminal_runbook_broker/execute.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/terminal_identity/enrollment.h"
#include "src/terminal_runbook/projections.h"
#include "src/terminal_runbook_broker/cancel.h"
#include "src/terminal_runbook_broker/history.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/policy_service.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"
#include "tests/support/runbook_grant_documents.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_runbook_broker {
namespace {

namespace fs = std::filesystem;
using testing::message;
using testing::RunbookGrantFixture;

// The sentence for several different refusals below: ids that are not canonical, a grant no longer
// issued and an account that changed. A match on it does not tell which check refused, so the
// tests also look at the requests sent.
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
const std::string kPrintfUnavailable =
    "The printf diagnostic adapter is unavailable on this platform.";
// The account that signs in, the actor in the grant view and the actor in the operation and
// history keys must all be this one, or a test would register under a key that the execution does
// not use.
const std::string kActor = "user:7";
const std::string kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";

// The runbook fixture's device key (the same seed).
terminal_identity::DeviceKey fixture_device_key() {
  // Byte i is 0x40 + i, so the seed runs from 0x40 to 0x5f and gives the same key on each run. It
  // has to stay equal to the fixture's seed.
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

// A platform's local journal store as a test has it: the journal
// directory at the path, when there is one.
class DirectoryHistoryStore final : public RunbookHistoryStore {
 public:
  Result<std::optional<fs::path>> open(const fs::path& path) const override {
    // A missing directory is an empty answer and not an error, so a caller can tell "no journal"
    // from a store that failed.
    if (!fs::is_directory(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(path);
  }
};

// Members are initialised in the order they are declared. signing_roots reads the public key of
// service, so service has to stay above it.
struct RunbookExecute : terminal_identity::IdentityTest {
  RunbookGrantFixture fixture;
  testing::PolicyService service;
  testing::TempDir data;
  terminal_distribution::PolicyStateLock state_lock;
  terminal_command_broker::Broker broker;
  // A JSON object from root id to public key in hex. Tests overwrite this string and policy_roots
  // between runs, and execute() builds its services anew each time, so the change takes effect at
  // the next call.
  std::string signing_roots = R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})";
  std::string policy_roots{terminal_distribution::policy_roots_setting()};

  void SetUp() override {
    // The base sets up first, since the peer and the client used below are its own. The account is
    // added before it signs in, and the device is enrolled under the scope of the fixture's grant,
    // which the execution will ask for.
    IdentityTest::SetUp();
    peer.add_account({kActor, "runbook@example.test", "pw-runbook"});
    sign_in("runbook@example.test", "pw-runbook");
    ASSERT_TRUE(terminal_identity::enroll_device(services(), desktop_api::kApiBase, fixture.scope));
    serve();
  }

  // The defaults give a grant that can still be used. A consumption id goes with the consumed
  // state; the other states are served without one.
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
    // Without a consumption both members are present and null, not left out. With one, the process
    // outcome reads "unobserved", so the two change together.
    view["consumption_id"] = consumption ? Json(*consumption) : Json(nullptr);
    view["process_outcome"] = consumption ? Json("unobserved") : Json(nullptr);
    // False even while the grant is issued: the view describes the grant and does not itself
    // permit a dispatch.
    view["dispatch_authorized"] = false;
    return view;
  }
  void serve(const Json& view) {
    // The view goes through its text form because the peer takes nlohmann::json. The grant's
    // request view is stored with it, so the later request for it has an answer too.
    peer.set_runbook_grant(fixture.verified.grant.grant_id, nlohmann::json::parse(view.dump()),
                           nlohmann::json::parse(fixture.grant_request_view().dump()));
  }
  void serve() { serve(grant_view()); }

  terminal_runbook::GrantSelection command() const {
    const policy::runbook::Grant& g = fixture.verified.grant;
    // The order is source, proposal, review digest, authority digest. The last two are both
    // digests, so take care to keep their places.
    return {g.source, g.proposal_id, g.review_digest, g.authority_digest};
  }
  Selection selection() const {
    const policy::runbook::Grant& g = fixture.verified.grant;
    // The operation id is a constant, so repeated calls of execute() are the same operation and
    // would collide on the broker key if an earlier registration were still held.
    return {testing::kRunbookOperationId, g.device_id, g.grant_id, command()};
  }
  RunbookExecuteRequest request(std::string origin = desktop_api::kApiBase) const {
    return {std::move(origin), fixture.scope, selection()};
  }

  // The clock passed in reaches the identity services alone; the policy state keeps the system
  // clock. The platform members are not set here, so a plain execution runs into what this
  // platform really offers.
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
    // The broker is the fixture's own and is shared by all runs in a test, which is what lets a
    // registration left behind show up in the next call.
    auto answer = run_runbook_execution(execution_services(), broker, std::move(asked));
    return answer ? answer->dump() : answer.error().message;
  }
  std::string execute() { return execute(request()); }

  // The workspace's device list names the enrolled key under the grant's
  // device id, so the preparation's device check passes.
  void list_enrolled_key_as_grant_device() {
    // The id is captured by value because the editor stays with the peer after this function
    // returns. Answers of other kinds pass through unchanged.
    peer.set_answer_editor(
        [id = fixture.verified.grant.device_id](const std::string& kind, nlohmann::json& answer) {
          if (kind == "devices") testing::device_list_only(answer, id);
        });
  }
  // Counts the logged grant requests whose path ends in /consume. Zero means that the grant was
  // not spent, whatever the execution answered.
  std::size_t consume_posts() const {
    std::size_t posts = 0;
    for (const auto& asked : peer.runbook_command_grant_log())
      posts += asked.path.ends_with("/consume") ? 1 : 0;
    return posts;
  }
  bool anything_stored() const {
    // Looks for the directories of both grant kinds, so a journal written under the plain command
    // store by mistake would be noticed as well.
    return fs::exists(data.path() / terminal_identity::kIdentifier / "runbook-command-grants-v1") ||
           fs::exists(data.path() / terminal_identity::kIdentifier / "command-grants-v1");
  }
};

TEST_F(RunbookExecute, TheRootSetsComeFirstAndAskNothing) {
  // Setting up signed in and enrolled a device, which left requests in the log. Without this the
  // empty check at the end would fail.
  peer.clear_requests();
  // Both sets are empty and the answer is about the signing roots, so those are checked first.
  signing_roots = "{}";
  policy_roots = "{}";
  EXPECT_EQ(execute(), "Command signing roots are not provisioned. Dispatch is unavailable.");
  // Text that cannot be read gets a shorter sentence than an empty set: the part about dispatch is
  // missing.
  signing_roots = "not a key set";
  EXPECT_EQ(execute(), "Command signing roots are not provisioned.");
  // The signing roots are good again while the policy roots are still empty, so the second check
  // is now the one that answers.
  signing_roots = R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})";
  EXPECT_EQ(execute(), "Policy roots are not provisioned.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookExecute, SelectionIdsMustBeCanonical) {
  peer.clear_requests();
  const auto upper = [](std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (int member = 0; member < 3; ++member) {
    RunbookExecuteRequest asked = request();
    // A reference into the request, so the assignment below alters the request that is sent. Each
    // round starts from a fresh one and spoils a single id.
    std::string& id = member == 0   ? asked.selection.operation_id
                      : member == 1 ? asked.selection.device_id
                                    : asked.selection.grant_id;
    id = member == 0 ? upper(id) : std::string(id).erase(8, 1);  // upper case, or a hyphen short
    EXPECT_EQ(execute(std::move(asked)), kSaved) << member;
  }
  // The untouched selection passes, so the refusals above come from the altered ids and not from
  // something else in it.
  EXPECT_EQ(message(check_runbook_execution_selection(selection())), "ok");
  // The reviewed command's own check follows, with its sentence.
  Selection other = selection();
  // The digest keeps its length and gets a capital A in front, which breaks its form. The sentence
  // is another one than for the ids, which tells the two checks apart.
  other.command.review_digest = "A" + other.command.review_digest.substr(1);
  EXPECT_EQ(message(check_runbook_execution_selection(other)),
            std::string(terminal_runbook::kRefreshRunbookAuthority));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookExecute, AGrantThatIsNoLongerIssuedIsRefusedBeforeAnythingIsJournaled) {
  // Just the consumed state carries a consumption id. The three states must end alike, so the
  // caller learns no more than that the authorization has to be refreshed.
  for (const auto& [state, consumption] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"consumed", testing::kJournalConsumptionId},
           {"revoked", std::nullopt},
           {"expired", std::nullopt}}) {
    serve(grant_view(state, consumption));
    // Cleared in each round, or the count of two paths would include those of the state before.
    peer.clear_requests();
    EXPECT_EQ(execute(), kSaved) << state;
    // Only the identity and the grant view were asked.
    const auto paths = testing::request_paths(peer.requests());
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(paths.size(), 2u) << state;
    EXPECT_EQ(paths[0], "/api/auth/me");
    EXPECT_EQ(paths[1],
              "/api/terminal/tenants/tenant-a/workspaces/workspace.1/runbook-command-grants/" +
                  fixture.verified.grant.grant_id);
  }
  // The grant log is not narrowed to one state here: it speaks for the three rounds together.
  EXPECT_EQ(consume_posts(), 0u);
  EXPECT_FALSE(anything_stored());
  // The registration went with the refusal: the same operation runs again.
  EXPECT_EQ(execute(), kSaved);
}

TEST_F(RunbookExecute, ThisPlatformEndsAtTheFirstPreparationOfTheGrantRequest) {
  // Without this the device list would not match the grant's device id, and the execution would
  // stop at the device check before it reached the preparation.
  list_enrolled_key_as_grant_device();
  testing::serve_runbook_grant_documents(peer, fixture.scope, kActor, command(),
                                         testing::prepared_command_request());
  // Comes after the documents are set, so the log holds nothing but the execution's own requests.
  peer.clear_requests();
  // The execution gets through the checks on the served documents and stops at the adapter, so
  // this sentence marks how far it came.
  EXPECT_EQ(execute(), kPrintfUnavailable);
  const std::string base = "/api/terminal/tenants/tenant-a/workspaces/workspace.1";
  const policy::Source& s = fixture.verified.grant.source;
  const std::string revision =
      base + "/runbooks/" + s.runbook_id + "/revisions/" + std::to_string(s.runbook_revision);
  const std::string grant = base + "/runbook-command-grants/" + fixture.verified.grant.grant_id;
  // The whole list is compared, so an extra, missing or reordered request fails. It runs from the
  // identity through the grant, its request and the devices to the approvals: eleven requests,
  // none of them to consume the grant.
  EXPECT_EQ(
      testing::request_paths(peer.requests()),
      (std::vector<std::string>{
          "/api/auth/me", grant, grant + "/request", base + "/devices",
          revision + "/commands/" + fixture.verified.grant.proposal_id, revision,
          revision + "/steps/" + s.step_id + "/commands/" + std::to_string(s.command_index) +
              "/preparation",
          revision + "/conditions",
          base + "/sessions/" + testing::kRunbookGrantSessionId + "/target", base + "/policies",
          revision + "/commands/" + fixture.verified.grant.proposal_id + "/approvals"}));
  EXPECT_EQ(consume_posts(), 0u);
  EXPECT_FALSE(anything_stored());
}

TEST_F(RunbookExecute, EverySpellingOfTheOriginMeetsOnOneBrokerKey) {
  // The key is made of origin, scope, actor and operation id. A different actor or operation would
  // therefore not collide with it.
  const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                         testing::kRunbookOperationId);
  ASSERT_TRUE(key);
  EXPECT_EQ(runbook_operation_key(std::string(desktop_api::kApiBase) + "//", fixture.scope, kActor,
                                  testing::kRunbookOperationId),
            key);
  // The registration lasts as long as this object, so it has to stay in scope while the execution
  // below runs into it.
  auto held = terminal_command_broker::register_active_command(broker, *key);
  ASSERT_TRUE(held);
  peer.clear_requests();
  // One trailing slash here and two above: both lead to the key that is held. If the spelling
  // counted, one operation could be registered twice.
  EXPECT_EQ(execute(request(std::string(desktop_api::kApiBase) + "/")),
            "Command already in progress or broker at capacity.");
  // Refused at the registration: nothing about the grant was asked.
  EXPECT_EQ(testing::request_paths(peer.requests()), (std::vector<std::string>{"/api/auth/me"}));
}

// A second execution of the same operation, started on another thread
// while the first one waits for its grant view, is refused by the broker;
// the first one goes on to its own answer.
TEST_F(RunbookExecute, ConcurrentExecutionsOfOneOperationRegisterOnce) {
  // With a consumed grant the first execution ends in a refusal after reading the view, so the
  // test needs no documents beyond it.
  serve(grant_view("consumed", testing::kJournalConsumptionId));
  std::atomic<bool> started{false};
  std::mutex second_mutex;  // guards `second`, written on the peer's thread
  std::optional<std::string> second;
  // Built here on the test's own thread, before the hook can run, so that the peer's thread does
  // not build services while the first execution is under way.
  auto second_services = execution_services();
  // The first execution gets no answer until the hook returns, and the hook runs the second one to
  // its end. The overlap is therefore certain and does not depend on timing.
  peer.set_request_hook([&](const httplib::Request& asked) {
    // The order of the two conditions matters: the flag is set when the grant view is asked for,
    // not by an earlier request. The second execution's own request for the identity also passes
    // through this hook and must return at once, or it would start a third.
    if (!asked.path.ends_with("/runbook-command-grants/" + fixture.verified.grant.grant_id) ||
        started.exchange(true))
      return;
    auto answer = run_runbook_execution(second_services, broker, request());
    // Taken after the second execution has finished, so the lock is not held while that execution
    // makes its requests.
    std::lock_guard hold(second_mutex);
    second = answer ? answer->dump() : answer.error().message;
  });
  EXPECT_EQ(execute(), kSaved);
  // The hook refers to local variables, so it is removed before they go and before the last
  // execution asks for the grant view again.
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
  // The clock stands at the moment the runbook was prepared, and the adapter is given the same
  // moment, so the result does not depend on when the test runs.
  testing::SettableClock clock{testing::kRunbookPreparedAt};
  testing::JournalingRunbookAdapter adapter{fixture.succeeded_report(),
                                            testing::kRunbookPreparedAt};
  // Keeps the process proofs it is handed, so a test can count them.
  testing::KeepingProcessProofRetention retention;

  fs::path journal_path() const {
    // The history key is made of origin, scope and actor, without the operation id that the broker
    // key has. The grant id below it tells one journal from another. The path must match the
    // execution's own, or the history would not find it.
    const auto key = runbook_history_key(desktop_api::kApiBase, fixture.scope, kActor);
    return data.path() / terminal_identity::kIdentifier / "runbook-command-grants-v1" / "journals" /
           key.value() / fixture.verified.grant.grant_id;
  }
  RunbookExecutionServices doubles() {
    // The pointers refer to members of this fixture, so the services must not outlive the test.
    // The test for a failed worker replaces the adapter afterwards.
    RunbookExecutionServices out = execution_services(clock);
    out.platform.adapter = &adapter;
    out.platform.retention = &retention;
    return out;
  }
  AuthorizedRunbookExecution dispatched() {
    // Makes the parent alone. The journal itself is left for the opening of the dispatch.
    fs::create_directories(journal_path().parent_path());
    // The token starts empty because it comes from consuming the dispatch, which has to be open
    // first. It is filled in on the next statement.
    AuthorizedRunbookDispatch authorized{
        testing::open_runbook_test_dispatch(fixture, journal_path()), {}};
    authorized.token = testing::consume_runbook_test_dispatch(fixture, authorized.dispatch);
    const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                           testing::kRunbookOperationId);
    // Registers as an execution would. The guard then moves into the returned execution, so the
    // key stays taken until that is finished.
    auto guard = terminal_command_broker::register_active_command(broker, key.value());
    EXPECT_TRUE(guard);
    // The account generation is read now, at dispatch. A sign-in after this point makes it differ
    // from the client's, which is how the last test comes to its refusal.
    return {request(), std::make_unique<terminal_command_broker::ActiveCommand>(std::move(*guard)),
            std::make_unique<terminal_identity::DeviceKey>(fixture_device_key()),
            client->account_generation(), std::move(authorized)};
  }
  // The execution's dispatch worker, then its answer.
  Result<Json> run_and_finish(RunbookExecutionServices& with,
                              AuthorizedRunbookExecution execution) {
    // A reference into the execution, so the worker has to run before the execution is moved into
    // the finishing call.
    auto& authorized = std::get<AuthorizedRunbookDispatch>(execution.outcome);
    auto worker = terminal_runbook_dispatch::consume_runbook_dispatch(
        authorized.dispatch, authorized.token, runbook_worker_options(with, execution));
    return finish_runbook_execution(*client, std::move(execution), std::move(worker));
  }
  bool registered() {
    const auto key = runbook_operation_key(desktop_api::kApiBase, fixture.scope, kActor,
                                           testing::kRunbookOperationId);
    // Tries to register and reports whether that failed. On success the new guard is a temporary
    // that ends with this statement, so asking does not leave the key taken.
    return !terminal_command_broker::register_active_command(broker, key.value());
  }
};

TEST_F(RunbookExecuteDispatched, TheWorkerAnswersWithTheSignedOutcomeAndTheHistoryFindsItsJournal) {
  RunbookExecutionServices with = doubles();
  // The execution is built and passed on in one go; its guard goes with it, which is why the key
  // is expected to be free once the answer is there.
  auto answer = run_and_finish(with, dispatched());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["kind"], "terminal_runbook_execution_response");
  EXPECT_EQ((*answer)["report"]["outcome"], "succeeded");
  EXPECT_EQ((*answer)["report"]["consumption_id"], testing::kJournalConsumptionId);
  ASSERT_TRUE((*answer)["process_proof"].is_object());
  EXPECT_EQ((*answer)["process_proof"]["outcome"]["kind"], "device_runbook_process_outcome");
  // One dispatch leaves exactly one kept proof. A second would mean that the worker handed it over
  // twice.
  EXPECT_EQ(retention.kept.size(), 1u);
  EXPECT_FALSE(registered());

  // The history over the journal the execution wrote ends where this
  // platform keeps no process proof.
  serve(grant_view("consumed", testing::kJournalConsumptionId));
  const DirectoryHistoryStore journals;
  // Points at the same data directory as the execution, so the history looks for the journal that
  // the dispatch wrote and not for a prepared copy.
  const RunbookHistoryServices history{
      client.get(), terminal_identity::kIdentifier, &journals,
      [path = data.path()](std::string_view identifier) -> Result<fs::path> {
        return path / identifier;
      }};
  auto prepared = prepare_runbook_local_history(
      history, {desktop_api::kApiBase,
                fixture.scope,
                {fixture.verified.grant.device_id, fixture.verified.grant.grant_id, command()}});
  // The preparation must succeed, which needs the journal to be found. The durability sentence
  // then comes from the worker, so the two steps fail for different reasons.
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(message(runbook_observation_worker(prepared->task)), kDurability);
}

TEST_F(RunbookExecuteDispatched, AFailedOrLostWorkerIsTheUncertainDispatchReport) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost" : "failed");
    // Both rounds use the same grant and so the same path. The journal of the first is removed so
    // that the second can open a new one.
    fs::remove_all(journal_path());
    // Gives an error where the usual double gives a report. It lives for one round, as do the
    // services that point at it.
    testing::JournalingRunbookAdapter failing(
        fail("The finite diagnostic adapter is unavailable on this platform."),
        testing::kRunbookPreparedAt);
    RunbookExecutionServices with = doubles();
    with.platform.adapter = &failing;
    AuthorizedRunbookExecution execution = dispatched();
    // Left empty when the worker is lost: no result at all, as opposed to a result that holds an
    // error. The finishing call takes both.
    std::optional<Result<terminal_runbook_outcome::ProcessOutcome>> worker;
    if (!lost) {
      auto& authorized = std::get<AuthorizedRunbookDispatch>(execution.outcome);
      worker = terminal_runbook_dispatch::consume_runbook_dispatch(
          authorized.dispatch, authorized.token, runbook_worker_options(with, execution));
    }
    auto answer = finish_runbook_execution(*client, std::move(execution), std::move(worker));
    // The call succeeds although the worker did not. The grant is already consumed, so the answer
    // is a report that the outcome is unknown, with the consumption id, and not an error that
    // would suggest nothing had happened.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["report"]["outcome"], "unknown");
    EXPECT_EQ((*answer)["report"]["code"], "dispatch_outcome_uncertain");
    EXPECT_EQ((*answer)["report"]["consumption_id"], testing::kJournalConsumptionId);
    // No outcome was observed, so there is no proof to hand on. The member stays in the answer as
    // null.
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
  // The worker itself succeeded, so the refusal below can come from nothing but the change of
  // account.
  ASSERT_TRUE(worker) << worker.error().message;
  ASSERT_TRUE(login("ada@example.test", "pw-ada"));  // another account signs in
  EXPECT_EQ(message(finish_runbook_execution(*client, std::move(execution), std::move(worker))),
            kSaved);
  // Asks under the first account's key, since kActor is fixed. The registration is released on a
  // refusal just as on an answer.
  EXPECT_FALSE(registered());
}

}  // namespace
}  // namespace tessaline::terminal_runbook_broker
