// The runbook local history against the hosted API peer: the grant view
// checks, then this platform's store ends it; with a store that opens a
// journal directory, the local observation of the grant's journal, the
// consumption it must share with the grant view, and the durability
// sentence that ends a history with a journal.
#include "src/governed/runbook_broker/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "src/governed/runbook/projections.h"
#include "src/lib/dispatch.h"
#include "src/records/record_reader.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/lib/headless_app.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace history_test {

namespace fs = std::filesystem;
using test_support::RunbookGrantFixture;

// One sentence answers several different refusals below (a mismatched grant view, a changed
// account, a wrong window), so a test that expects it has to alter a single thing to show which
// check gave it.
const std::string kSaved(terminal_runbook::kSavedRunbookAuthorization);
// This arrives as the error of the worker stage, so a history with a journal never reaches the
// finishing stage in these tests.
const std::string kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";
// The same id is given to the signed-in account, written into the grant view and used in the
// journal key; all three must agree for a history to get past the checks.
const std::string kActor = "user:7";

// A platform's store as a test has it: the journal directory at the path,
// or no journal when nothing is there. It notes every path it was asked.
class DirectoryHistoryStore final : public RunbookHistoryStore {
 public:
  Result<std::optional<fs::path>> open(const fs::path& path) const override {
    std::lock_guard hold(mutex_);
    // The path is noted before the directory check, so a lookup that finds nothing is recorded as
    // well.
    asked_.push_back(path);
    if (!fs::is_directory(path)) return std::optional<fs::path>();
    return std::optional<fs::path>(path);
  }
  std::vector<fs::path> asked() const {
    // Returns a copy made under the lock, so a caller can loop over it without holding the mutex.
    std::lock_guard hold(mutex_);
    return asked_;
  }

 private:
  // Both members are mutable because the store interface declares open as const, yet each call has
  // to lock and record.
  mutable std::mutex mutex_;
  mutable std::vector<fs::path> asked_;
};

struct RunbookLocalHistory : desktop_api::HostedApiTest {
  RunbookGrantFixture fixture;
  test_support::TempDir data;
  DirectoryHistoryStore store;

  void SetUp() override {
    // The base set-up runs first, then the account must exist before the login that uses it; the
    // last step serves an unconsumed "issued" grant as the default for every test.
    desktop_api::HostedApiTest::SetUp();
    peer.add_account({kActor, "runbook@example.test", "pw-runbook"});
    ASSERT_TRUE(login("runbook@example.test", "pw-runbook"));
    serve();
  }

  // State and consumption are independent arguments: grant_view("consumed") alone gives a consumed
  // state with a null consumption id, an inconsistent view that the refusal test relies on.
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
    // Absent values are written as explicit nulls, so the member is present in either case.
    view["consumption_id"] = consumption ? Json(*consumption) : Json(nullptr);
    view["process_outcome"] = consumption ? Json("unobserved") : Json(nullptr);
    view["dispatch_authorized"] = false;
    return view;
  }
  void serve(const Json& view) {
    // Going through text converts the project's Json into the plain nlohmann::json that the peer
    // takes.
    peer.set_runbook_grant(fixture.verified.grant.grant_id, nlohmann::json::parse(view.dump()),
                           nlohmann::json::parse(fixture.grant_request_view().dump()));
  }
  void serve() { serve(grant_view()); }

  terminal_runbook::HistorySelection selection() const {
    const policy::runbook::Grant& g = fixture.verified.grant;
    return {
        g.device_id, g.grant_id, {g.source, g.proposal_id, g.review_digest, g.authority_digest}};
  }
  // The client and the store are passed as plain pointers and stay owned by the caller, so both
  // must outlive the returned services. The data directory callback ignores its argument and
  // answers with the temporary directory itself, with no identifier appended.
  RunbookHistoryServices services(const RunbookHistoryStore& with) const {
    return {client.get(), "com.example.history", &with,
            [path = data.path()](std::string_view) -> Result<fs::path> { return path; }};
  }
  HistoryRequest request(std::string origin = desktop_api::kApiBase) const {
    return {std::move(origin), fixture.scope, selection()};
  }
  // Where this user's journal of the grant lives.
  fs::path journal_path(const fs::path& data_directory) const {
    // The key depends on origin, scope and actor together, so a change to any of them leads to
    // another journal. The grant id is then the last path component, below the key.
    const auto key = runbook_history_key(desktop_api::kApiBase, fixture.scope, kActor);
    EXPECT_TRUE(key);
    return data_directory / "runbook-command-grants-v1" / "journals" / *key /
           fixture.verified.grant.grant_id;
  }
  fs::path journal_path() const { return journal_path(data.path()); }
  // The command's three stages as its body runs them, one after the other.
  std::string history(const RunbookHistoryStore& with, HistoryRequest asked) const {
    // Whichever stage fails first supplies the returned text; only when all three succeed is the
    // text a JSON view. Tests can therefore compare one string for both outcomes.
    auto prepared = prepare_runbook_local_history(services(with), std::move(asked));
    if (!prepared) return prepared.error().message;
    auto observed = runbook_observation_worker(prepared->task);
    if (!observed) return observed.error().message;
    auto view = finish_runbook_local_history(*client, *prepared, std::move(*observed));
    return view ? view->dump() : view.error().message;
  }
  std::string history(const RunbookHistoryStore& with) const { return history(with, request()); }
};

TEST_F(RunbookLocalHistory, ThisPlatformEndsAfterTheGrantViewChecks) {
  const RunbookHistoryStore& product = system_runbook_history_store();
  // Drops the requests made by the login in the set-up, so that routes[0] and routes[1] below
  // belong to the first history call.
  peer.clear_requests();
  EXPECT_EQ(history(product), std::string(kRunbookHistoryUnavailable));
  // Any server state passes here; the store still ends the call.
  for (const auto& [state, consumption] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"revoked", std::nullopt},
           {"expired", std::nullopt},
           {"consumed", test_support::kJournalConsumptionId}}) {
    serve(grant_view(state, consumption));
    EXPECT_EQ(history(product), std::string(kRunbookHistoryUnavailable)) << state;
  }
  const auto routes = peer.requests();
  // The list holds the requests of all four history calls, hence a lower bound; only the first
  // call's order is pinned, the account lookup and then the grant.
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/api/auth/me");
  EXPECT_EQ(routes[1].path,
            "/api/terminal/tenants/tenant-a/workspaces/workspace.1/"
            "runbook-command-grants/" +
                fixture.verified.grant.grant_id);
}

TEST_F(RunbookLocalHistory, ARefusedGrantViewEndsEarlier) {
  const RunbookHistoryStore& product = system_runbook_history_store();
  // Each of the three views breaks one rule: an actor other than the signed-in one, a view that
  // claims dispatch is authorized, and a consumed state without its consumption id.
  Json other_actor = grant_view();
  other_actor["actor_id"] = "user-1";
  Json authorized = grant_view();
  authorized["dispatch_authorized"] = true;
  Json consumed_without_id = grant_view("consumed");
  for (const Json& view : {other_actor, authorized, consumed_without_id}) {
    serve(view);
    EXPECT_EQ(history(product), kSaved) << view.dump();
  }
  // The peer is given a grant whose id ends in 0 and is asked for one ending in 1, so the answer
  // is the peer's 404 and not a refusal of the view's content.
  peer.set_runbook_grant("00000000-0000-4000-8000-000000000000", nlohmann::json::object());
  HistoryRequest unknown = request();
  unknown.selection.grant_id = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(history(product, unknown), "Terminal metadata request denied (404).");
  HistoryRequest bad_scope = request();
  bad_scope.scope.tenant_id.clear();
  // Emptied just before the call, so the empty list afterwards proves that a bad scope is refused
  // before any request is sent.
  peer.clear_requests();
  EXPECT_EQ(history(product, bad_scope), "Invalid terminal scope.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RunbookLocalHistory, NoLocalJournalGivesTheServerViewAlone) {
  serve(grant_view("expired"));
  const std::string view = history(store);
  // Parsing without exceptions yields a discarded value when the history returned an error
  // sentence; the assertion then fails and prints that sentence.
  const Json parsed = Json::parse(view, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << view;
  std::vector<std::string> members;
  for (const auto& [name, value] : parsed.items()) members.push_back(name);
  // Comparing whole vectors pins the order of the members as well as their names, so adding,
  // dropping or moving a member in the view fails here.
  EXPECT_EQ(members, (std::vector<std::string>{
                         "schema_version", "kind", "tenant_id", "workspace_id", "actor_id",
                         "device_id", "grant_id", "source", "proposal_id", "review_digest",
                         "authority_digest", "grant_digest", "server_state",
                         "server_consumption_id", "observation", "process_proof",
                         "dispatch_authorized", "retry_authorized", "server_outcome_attested"}));
  EXPECT_EQ(parsed["kind"], "terminal_runbook_local_history_view");
  EXPECT_EQ(parsed["actor_id"], kActor);
  EXPECT_EQ(parsed["grant_digest"], fixture.verified.digest);
  EXPECT_EQ(parsed["server_state"], "expired");
  EXPECT_TRUE(parsed["server_consumption_id"].is_null());
  EXPECT_TRUE(parsed["observation"].is_null());
  EXPECT_TRUE(parsed["process_proof"].is_null());
  EXPECT_EQ(parsed["dispatch_authorized"], false);
  EXPECT_EQ(parsed["retry_authorized"], false);
  EXPECT_EQ(parsed["server_outcome_attested"], false);
  // The store is asked exactly once per history, and for the path under the user's key, even
  // though nothing exists there.
  ASSERT_EQ(store.asked().size(), 1u);
  EXPECT_EQ(store.asked()[0], journal_path());
}

TEST_F(RunbookLocalHistory, ALocalJournalEndsWithTheDurabilitySentence) {
  // Only the parent is created here; the grant's own directory is left to the dispatch run.
  fs::create_directories(journal_path().parent_path());
  const test_support::RunbookRun run =
      test_support::run_runbook_test_dispatch(fixture, journal_path());
  serve(grant_view("consumed", test_support::kJournalConsumptionId));
  EXPECT_EQ(history(store), kDurability);
  // With and without a trailing "/", the origin names the same journal.
  EXPECT_EQ(history(store, request(std::string(desktop_api::kApiBase) + "/")), kDurability);
  // Covers both calls above, which shows that the trailing slash is gone before the key is
  // derived.
  for (const fs::path& asked : store.asked()) EXPECT_EQ(asked, journal_path());
  // The observation of another consumption than the server's is refused.
  serve(grant_view("consumed", "0e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b"));
  // The same journal now gives the saved refusal instead of the durability sentence, so the
  // consumption ids are compared before the history is ended for durability.
  EXPECT_EQ(history(store), kSaved);
}

TEST_F(RunbookLocalHistory, AJournalWithoutConsumptionIsObservedToo) {
  fs::create_directories(journal_path().parent_path());
  (void)test_support::open_runbook_test_dispatch(fixture, journal_path());
  const auto prepared = prepare_runbook_local_history(services(store), request());
  ASSERT_TRUE(prepared) << prepared.error().message;
  // Called directly because the worker turns any journal into the durability error and would hide
  // the observation itself.
  const auto observation = runbook_local_observation(prepared->task);
  ASSERT_TRUE(observation) << observation.error().message;
  // Two layers are unwrapped: the result says whether the read succeeded, the optional inside it
  // whether there was a journal at all.
  ASSERT_TRUE(observation->has_value());
  EXPECT_EQ((**observation)["kind"], "terminal_runbook_local_observation");
  EXPECT_TRUE((**observation)["consumption_id"].is_null());
  // The dispatch was opened but not run, so the journal has no consumption; that agrees with the
  // null id of the default "issued" view, and the worker gets as far as the durability sentence.
  EXPECT_EQ(runbook_observation_worker(prepared->task).error().message, kDurability);
}

TEST_F(RunbookLocalHistory, AnAccountChangeAfterTheReadsIsRefused) {
  // No journal is created, so the worker succeeds and the account check in the last stage can be
  // reached. The stages are called one by one to fit a login between them.
  serve(grant_view("revoked"));
  auto prepared = prepare_runbook_local_history(services(store), request());
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto observed = runbook_observation_worker(prepared->task);
  ASSERT_TRUE(observed) << observed.error().message;
  ASSERT_TRUE(login());  // another account signs in before the view is built
  EXPECT_EQ(finish_runbook_local_history(*client, *prepared, std::move(*observed)).error().message,
            kSaved);
}

TEST_F(RunbookLocalHistory, NoDataDirectoryIsStorageUnavailable) {
  RunbookHistoryServices without = services(store);
  // The callback's own "no home" text does not reach the caller; the first stage replaces it with
  // the fixed storage sentence.
  without.data_directory = [](std::string_view) -> Result<fs::path> { return fail("no home"); };
  EXPECT_EQ(prepare_runbook_local_history(without, request()).error().message,
            std::string(kRunbookStorageUnavailable));
}

// The command through a command table on the headless shell, signed in
// through the bridge as the front end is: the program's table ends with
// this platform's store; a table over the directory store reaches the
// journal.
TEST_F(RunbookLocalHistory, TheCommandThroughTheTable) {
  // The program resolves its data directory from the environment.
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
  // Here the identifier is a directory below the data home, unlike in services(), so the journal
  // must be laid out one level deeper to be found.
  const fs::path journal = journal_path(data.path() / "com.example.history");
  fs::create_directories(journal.parent_path());
  const test_support::RunbookRun run = test_support::run_runbook_test_dispatch(fixture, journal);
  serve(grant_view("consumed", test_support::kJournalConsumptionId));
  // Starts from the program's own services and swaps only the store, so the two tables differ in
  // nothing else.
  lib::CommandServices with_store = lib::program_command_services();
  with_store.runbook_history = &store;
  // Each call builds a new app with a new client and signs in again, so no session carries over
  // from one call to the next.
  const auto call = [&](const lib::CommandTable& table, std::optional<std::string> window) {
    lib::StartupParts parts;
    parts.new_desktop_api_client = [this] {
      return Result<std::unique_ptr<desktop_api::DesktopApiClient>>(new_client());
    };
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      shell::AppContext context;
      // Must equal the directory name used for the journal above; with another identifier the
      // store would look elsewhere and find nothing.
      context.identifier = "com.example.history";
      return context;
    };
    parts.command_handler = [&table](const shell::AppHandle& handle, shell::Invoke& invoke) {
      return lib::dispatch_with(table, handle, invoke);
    };
    test_support::HeadlessApp app(std::move(parts));
    // The credentials are JSON text inside the JSON request, hence the inner dump.
    const Json login = {
        {"url", std::string(desktop_api::kApiBase) + "/api/auth/login"},
        {"method", "POST"},
        {"headers", {{"content-type", "application/json"}}},
        {"body",
         {{"kind", "text"},
          {"value", Json{{"email", "runbook@example.test"}, {"password", "pw-runbook"}}.dump()}}}};
    const auto signed_in = app.call("desktop_api_request", Json{{"request", login}}.dump());
    EXPECT_EQ(signed_in.value["status"], 200) << signed_in.value.dump();
    const Json args = {{"origin", desktop_api::kApiBase},
                       {"scope", records::write_json(fixture.scope)},
                       {"selection", records::write_json(selection())}};
    const auto answer = app.call("terminal_runbook_history", args.dump(), std::move(window));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  };
  const lib::CommandTable with_double = lib::build_command_table(with_store);
  // The journal is already on disk for all three calls. The program's table still answers
  // unavailable, the directory store reaches the journal, and the same table called from a window
  // named "other" is refused.
  EXPECT_EQ(call(lib::command_table(), "main"), std::string(kRunbookHistoryUnavailable));
  EXPECT_EQ(call(with_double, "main"), kDurability);
  EXPECT_EQ(call(with_double, "other"), kSaved);
  // The environment belongs to the whole process, so the variable is removed before later tests
  // could resolve this temporary directory.
  unsetenv("XDG_DATA_HOME");
}

}  // namespace history_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
