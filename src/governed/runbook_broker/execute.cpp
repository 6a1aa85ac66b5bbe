/*
 * Turns a saved runbook grant into a single journaled dispatch and runs it. The authorization
 * checks the selection, reads the identity and registers the command with the broker;
 * RunbookExecutionFlow then verifies the grant, commits its trust state, opens the journal and
 * consumes the grant at the hosted API. The outcome is either a finished report or an open
 * dispatch with its token, and only the latter reaches the worker. finish_runbook_execution makes
 * the reply from both and drops the registration. The account generation captured at the start is
 * compared again along the way, so a change of account stops the execution.
 */
#include "src/governed/runbook_broker/execute.h"

#include <utility>

#include "common/hex.h"
#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/grants/grant_state_tasks.h"
#include "src/governed/journal/storage.h"
#include "src/governed/proofs/grant_binding.h"
#include "src/governed/proofs/grant_selection.h"
#include "src/governed/proofs/grant_views.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook_broker/cancel.h"
#include "src/governed/runbook_broker/reconfirmation.h"
#include "src/records/canonical_bytes.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/commands.h"
#include "terminal-policy/src/runbook_grant.h"

namespace tessaline::terminal_runbook_broker {
namespace {

namespace dispatch = terminal_runbook_dispatch;
namespace journal = terminal_command_journal;
namespace outcome = terminal_runbook_outcome;
using terminal_runbook_authorization::VerifiedGrantRequest;

constexpr std::string_view kGrantStorageRoot = "command-grants-v1";

// Drops every trailing slash, so an origin written with one or two of them leads to the same grant
// state key as the bare origin. The result borrows from the argument.
std::string_view trimmed_origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// What the grant stage hands the journal and consumption stages.
struct Granted {
  VerifiedGrantRequest authorization;
  policy::VerifiedRunbookGrant grant;
  // Handed into each commit and replaced by the store that comes back.
  GrantStateStore store;
  // The application's data directory itself, not the grant storage root below it; the journal root
  // is appended to it.
  std::filesystem::path data;
};

// One execution, from reading the grant to the dispatch token. run() fills the text members in
// order and the const steps read them, so no step may be called before run() has set what it uses.
// Services and input are borrowed for the whole life of the object.
class RunbookExecutionFlow {
 public:
  RunbookExecutionFlow(const RunbookExecutionServices& services, const RunbookExecutionInput& input)
      : services_(services),
        input_(input),
        client_(services.policy.identity.client),
        clock_(services.policy.identity.clock) {}

  Result<RunbookExecution> run() {
    TRY(checkpoint());
    key_text_ = input_.device_key.public_key_text();
    hex_encode_lower(input_.device_key.public_key(), key_hex_);
    // The scope check also yields the route prefix, so no grant route is built from a scope that
    // failed it.
    base_ =
        TRY(records::validate_terminal_scope(input_.scope.tenant_id, input_.scope.workspace_id));
    grant_route_ = base_ + "/runbook-command-grants/" + input_.selection.grant_id;

    const Json grant_document = TRY(get(grant_route_));
    const Selection& selection = input_.selection;
    // The grant is checked against the user, device, grant id and command of the selection before
    // its request is fetched, because the view of the request depends on this one.
    const RunbookGrantView view = TRY(
        runbook_grant_packet_view(grant_document, input_.scope, input_.user_id, selection.device_id,
                                  selection.grant_id, selection.command, true));
    const Json request_document = TRY(get(grant_route_ + "/request"));
    const Json* proof =
        TRY(runbook_grant_request_view(request_document, input_.scope, input_.user_id, view));
    // Points into `request_document`, a local of this method. Both uses, in the reconfirmations
    // before and after the consumption, happen inside the calls below, while that document still
    // exists.
    proof_ = proof;
    request_id_ = view.grant.request_id;

    Granted granted = TRY(verify_and_commit(view));
    return journal_and_consume(std::move(granted));
  }

 private:
  // Fails once the command was cancelled or the account changed. It is repeated around the slow
  // and the lasting steps, so that a stop is noticed before the next one begins.
  Result<void> checkpoint() const {
    return terminal_command_broker::command_cancelled_error(input_.registration, client_,
                                                            input_.account_generation);
  }

  Result<Json> get(const std::string& route) const {
    return desktop_api::terminal_metadata_request_limited(client_, input_.origin, route,
                                                          kGrantDocumentLimit);
  }

  // Prepares the request again from the present state instead of reusing an earlier result. It
  // runs once before the grant is verified and once after the consumption was answered; both need
  // the key text, request id and proof set by run().
  Result<VerifiedGrantRequest> reconfirm() const {
    const RunbookExecutionPlatform& platform = services_.platform;
    const terminal_identity::IdentityServices& identity = services_.policy.identity;
    return reconfirm_grant_request(
        {identity.client, *platform.printf, identity.clock, identity.random},
        {input_.origin, input_.scope, input_.user_id, input_.selection.device_id,
         input_.selection.command, key_text_, request_id_, *proof_});
  }

  // Takes a grant because the synchronised policy must be the very one the grant names. Success
  // also guarantees that the bundle is present, which consume_and_record relies on.
  Result<terminal_distribution::SyncedPolicy> synchronised_policy(
      const policy::runbook::Grant& grant) const {
    terminal_distribution::SyncedPolicy synced = TRY(terminal_distribution::sync_workspace_policy(
        services_.policy, input_.origin, input_.user_id, input_.selection.device_id, key_text_,
        input_.scope));
    TRY(check_runbook_policy_binding(synced, grant, input_.policy_roots));
    return synced;
  }

  policy::GrantTrustContext trust_context(const policy::TrustedKeys& policy_trust_keys) const {
    return {input_.signing_roots, input_.policy_roots, policy_trust_keys, key_hex_};
  }

  Result<GrantStateStore> open_grant_state(const GrantStateLocation& location) const {
    const RunbookExecutionPlatform& platform = services_.platform;
    // A failure the opener returns passes through with its own sentence; only an exception is
    // turned into the fixed one.
    try {
      return platform.grant_states->open(platform.grant_state_services, location);
    } catch (...) {
      return fail(std::string(kRunbookGrantStateUnavailable));
    }
  }

  // Takes the store by value and gives it back after the write. The caller has to keep the
  // returned store, since its own was moved away, and on failure there is none to go on with.
  static Result<GrantStateStore> commit(GrantStateStore store, policy::GrantTrustState state) {
    try {
      CommittedGrantState committed =
          TRY(grant_state_commit_worker(std::move(store), std::move(state)));
      return std::move(committed.store);
    } catch (...) {
      return fail(std::string(kProtectedStateWorkerStopped));
    }
  }

  // The grant verified without and then against the protected grant-trust
  // state, bound to the request prepared again, and that state committed.
  Result<Granted> verify_and_commit(const RunbookGrantView& view) const {
    const policy::Scope& scope = input_.scope;
    VerifiedGrantRequest authorization = TRY(reconfirm());
    policy::RunbookGrantRequest expected =
        TRY(expected_runbook_grant_binding(authorization, scope));
    // The first check uses no policy keys and a blank trust state. It establishes which policy the
    // grant names, which the synchronisation needs, and nothing from it is committed.
    const std::uint64_t first_at = TRY(current_unix_time(clock_));
    auto first = policy::verify_runbook_grant(trust_context({}), initial_grant_state(scope),
                                              expected, first_at, view.packet);
    if (!first) return saved_runbook_authority_error();
    TRY(require_saved_authorization(same_grant_binding(authorization, *first)));
    TRY(checkpoint());

    const terminal_distribution::SyncedPolicy synced = TRY(synchronised_policy(first->grant));
    TRY(checkpoint());
    // Origin, scope, user, device and device key together select the stored trust state, so a
    // change in one of them selects another location. The order of the elements is part of the
    // digest: swapping two would leave the state stored so far unread.
    const Json key_value =
        Json::array({std::string(trimmed_origin(input_.origin)), std::string(input_.user_id),
                     records::scope_to_value(scope), input_.selection.device_id, key_text_});
    auto grant_state_key = records::canonical_digest_value(key_value);
    if (!grant_state_key) return saved_runbook_authority_error();
    const std::string& application = services_.policy.identity.application_identifier;
    auto data = services_.policy.data_directory(application);
    if (!data) return fail(std::string(kRunbookStorageUnavailable));
    const std::filesystem::path root = *data / kGrantStorageRoot;
    TRY(services_.platform.open_grant_storage(root));
    GrantStateStore store = TRY(open_grant_state(
        grant_state_location(application, root, std::move(*grant_state_key), scope)));

    expected = TRY(expected_runbook_grant_binding(authorization, scope));
    // A new reading, because the synchronisation and the storage take time: if the first check ran
    // at 1000 and they took 30 seconds, the grant is now judged at 1030.
    const std::uint64_t second_at = TRY(current_unix_time(clock_));
    // The second check runs against the synchronised keys and the stored state, and it is this one
    // whose grant and trust state are kept.
    auto second = policy::verify_runbook_grant(trust_context(synced.trust_keys), store.current(),
                                               expected, second_at, view.packet);
    if (!second) return saved_runbook_authority_error();
    TRY(require_saved_authorization(same_grant_binding(authorization, *second)));
    // Committed before any journal is opened or consumption sent, so a failed write ends the
    // execution while the grant has not been sent for consumption.
    store = TRY(commit(std::move(store), second->trust_state));
    return Granted{std::move(authorization), std::move(*second), std::move(store),
                   std::move(*data)};
  }

  // Carries no consumption id, as it serves the endings in which no dispatch is handed on.
  Json report(std::string_view code) const {
    return outcome::runbook_execution_report(input_.scope, input_.selection, std::nullopt, code);
  }

  // Up to the signed consume request a failure is returned as an error. Once consume_and_record is
  // entered, its failures turn into a report instead. Success hands on the open dispatch together
  // with its token.
  Result<RunbookExecution> journal_and_consume(Granted granted) const {
    TRY(checkpoint());
    const RunbookExecutionPlatform& platform = services_.platform;
    const std::filesystem::path root = granted.data / journal::kRunbookJournalRoot;
    const std::filesystem::path journals = root / journal::kJournalsDirectory;
    // Opened from the outside in, each directory before the one below it.
    TRY(platform.open_grant_storage(root));
    TRY(platform.open_grant_storage(journals));
    const std::string history_key =
        TRY(runbook_history_key(input_.origin, input_.scope, input_.user_id));
    TRY(platform.open_grant_storage(journals / history_key));
    // One journal path for each grant within the history of an origin, workspace and user, so a
    // repeated execution meets the journal of the earlier one.
    const std::filesystem::path path = journals / history_key / input_.selection.grant_id;

    const std::uint64_t opened_at = TRY(current_unix_time(clock_));
    const policy::boundary::Request operation =
        terminal_runbook_authorization::dispatch_request(granted.authorization.request.execution);
    // Stays null when there is no factory or the factory returns none; both cases use the system
    // opener. It is declared out here so that it outlives the call that borrows it.
    std::unique_ptr<journal::DispatchJournalOpener> opener;
    if (platform.journals) opener = platform.journals(path);
    dispatch::RunbookDispatch opened = TRY(dispatch::open_runbook_dispatch(
        {granted.grant, granted.authorization, operation, opened_at,
         opener ? *opener : journal::system_dispatch_journal_opener()}));
    // Only a journal still at "received" may go on. A later stage shows that an earlier execution
    // got further with this grant, so the retained state is reported and no second consume request
    // is sent.
    if (journal::journal_progress(opened.journal).stage !=
        journal::JournalProgress::Stage::received)
      return RunbookExecution(report(outcome::kRetainedMetadataNoReplay));

    TRY(checkpoint());
    const std::uint64_t pending_at = TRY(current_unix_time(clock_));
    const dispatch::SignedConsumeRequest consume = TRY(dispatch::prepare_runbook_consume_request(
        opened, {input_.device_key, pending_at, services_.policy.identity.random}));

    // From here the hosted API may have recorded the consumption, so no
    // failure is shown: the journal ends "unknown" and the report says so.
    if (Result<void> consumed = consume_and_record(granted, opened, consume, operation);
        !consumed) {
      // Best effort: without a clock reading no ending is written, and the result of the write is
      // dropped, because the report below is the same in each case.
      if (auto at = current_unix_time(clock_))
        (void)dispatch::finish_runbook_dispatch(opened, journal::Outcome::unknown, std::nullopt,
                                                std::nullopt, *at);
      return RunbookExecution(report(outcome::kConsumptionOrFinalAuthorityUncertain));
    }

    const std::uint64_t prepared_at = TRY(current_unix_time(clock_));
    // The grant is consumed by now, but the time spent on it may have used up the dispatch window.
    // Without a token nothing is started, and the report says that the authority expired.
    auto token = dispatch::check_runbook_dispatch_window(opened, prepared_at);
    if (!token) return RunbookExecution(report(outcome::kDispatchAuthorityExpired));
    return RunbookExecution(AuthorizedRunbookDispatch{std::move(opened), std::move(*token)});
  }

  // Sends the consume request and accepts the answer only after request, policy and consumption
  // have been checked again. The caller drops the error of each step, even of the first checkpoint
  // before anything is sent, and reports an uncertain consumption, so the sentences made here are
  // not shown.
  Result<void> consume_and_record(Granted& granted, dispatch::RunbookDispatch& opened,
                                  const dispatch::SignedConsumeRequest& consume,
                                  const policy::boundary::Request& operation) const {
    TRY(checkpoint());
    TRY(records::validate_terminal_scope(input_.scope.tenant_id, input_.scope.workspace_id));
    const Json body =
        TRY(dispatch::check_consume_request_body(consume, input_.scope, input_.selection.grant_id));
    const Json answer = TRY(desktop_api::terminal_metadata_request(
        client_, input_.origin, grant_route_ + "/consume", body, kGrantDocumentLimit));
    TRY(checkpoint());
    auto packet = terminal_batch::read_consumption_packet(answer);
    if (!packet) return saved_runbook_authority_error();

    // The step may have changed while the hosted API answered. The request is prepared anew and
    // has to match both the verified grant and the operation the journal was opened with.
    const VerifiedGrantRequest again = TRY(reconfirm());
    const auto operation_digest = policy::digest_boundary_request(operation);
    const auto again_digest = policy::digest_boundary_request(
        terminal_runbook_authorization::dispatch_request(again.request.execution));
    // Both digests must exist before they are compared; the order of the tests keeps an empty one
    // from being dereferenced.
    TRY(require_saved_authorization(same_grant_binding(again, granted.grant) && operation_digest &&
                                    again_digest && *operation_digest == *again_digest));
    TRY(checkpoint());

    // Synchronised once more, so a policy published since the first time no longer matches the
    // grant and ends the consumption here.
    const terminal_distribution::SyncedPolicy synced =
        TRY(synchronised_policy(granted.grant.grant));
    const std::uint64_t verified_at = TRY(current_unix_time(clock_));
    // The bundle can be dereferenced because synchronised_policy refuses a result without one.
    const policy::SyncedPolicy held{synced.roots, synced.outcome.state, *synced.outcome.bundle};
    auto consumption = policy::verify_runbook_consumption(
        trust_context(synced.trust_keys), granted.grant, consume.request_id, consume.request_digest,
        verified_at, held, operation, *packet);
    if (!consumption) return saved_runbook_authority_error();

    TRY(checkpoint());
    // The trust state is stored before the journal records the consumption. A stop between the two
    // leaves the journal to end as unknown, not with a recorded consumption whose trust state was
    // never stored.
    granted.store = TRY(commit(std::move(granted.store), consumption->trust_state));
    TRY(checkpoint());
    const std::uint64_t recorded_at = TRY(current_unix_time(clock_));
    return dispatch::record_runbook_consumption(opened, *consumption, recorded_at);
  }

  const RunbookExecutionServices& services_;
  const RunbookExecutionInput& input_;
  desktop_api::DesktopApiClient& client_;
  const Clock& clock_;
  std::string key_text_;
  std::string key_hex_;
  std::string base_;
  std::string grant_route_;
  std::string request_id_;
  const Json* proof_ = nullptr;  // into the request document run() holds
};

}  // namespace

std::unexpected<Error> saved_runbook_authority_error() {
  return fail(std::string(terminal_runbook::kSavedRunbookAuthorization));
}

// Runs before the identity is read or the broker touched. A malformed id gets the
// saved-authorization sentence whichever of the three it is; the command part of the selection has
// its own check.
Result<void> check_runbook_execution_selection(const Selection& selection) {
  TRY(require_saved_authorization(uuid::is_canonical_uuid(selection.operation_id) &&
                                  uuid::is_canonical_uuid(selection.device_id) &&
                                  uuid::is_canonical_uuid(selection.grant_id)));
  return terminal_runbook_authorization::check_runbook_selection(selection.command);
}

Result<void> check_runbook_policy_binding(const terminal_distribution::SyncedPolicy& synced,
                                          const policy::runbook::Grant& grant,
                                          const policy::TrustedKeys& policy_roots) {
  const std::optional<policy::Bundle>& bundle = synced.outcome.bundle;
  // The bundle is tested first since the later terms dereference it. Revision, publication id and
  // digest must all be equal, so a newer policy fails as well: a grant for generation 7 is refused
  // once revision 8 has been synchronised.
  return require_saved_authorization(bundle && synced.outcome.usable_policy &&
                                     synced.roots == policy_roots &&
                                     bundle->scope.tenant_id == grant.tenant_id &&
                                     bundle->scope.workspace_id == grant.workspace_id &&
                                     bundle->revision == grant.policy_generation &&
                                     bundle->publication_id == grant.policy_revision_id &&
                                     bundle->candidate_digest == grant.policy_digest);
}

Result<RunbookExecution> execute_runbook_command(const RunbookExecutionServices& services,
                                                 const RunbookExecutionInput& input) {
  return RunbookExecutionFlow(services, input).run();
}

// Ends either with an error, in which case the registration is gone, or with an execution that
// owns the registration, the device key and the outcome. The worker has not run yet when it
// returns.
Result<AuthorizedRunbookExecution> authorize_runbook_execution(
    const RunbookExecutionServices& services, terminal_command_broker::Broker& broker,
    RunbookExecuteRequest request) {
  const policy::Scope& scope = request.scope;
  const Selection& selection = request.selection;
  TRY(check_runbook_execution_selection(selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // Both sets of roots are loaded before the identity is fetched, so a missing one is refused
  // without a sign-in check or a registration.
  const policy::TrustedKeys signing_roots =
      TRY(terminal_command_broker::require_command_signing_roots(services.signing_roots));
  const policy::TrustedKeys policy_roots =
      TRY(terminal_distribution::load_policy_roots(services.policy.roots_setting));
  const terminal_identity::IdentityServices& identity = services.policy.identity;
  // Taken before the identity is read and compared right after it. The same value then goes to the
  // checkpoints, the worker and the final reply, all of which thus refer to the account that
  // started the execution.
  const std::uint64_t generation = identity.client.account_generation();
  terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, request.origin, scope, false));
  TRY(require_saved_authorization(identity.client.account_generation() == generation));
  // The cancel command derives its key the same way from the id it reads for the signed-in user;
  // it reaches this entry only if that id equals `owner_id`.
  std::string key =
      TRY(runbook_operation_key(request.origin, scope, signed_in.owner_id, selection.operation_id));
  // Kept on the heap so that the registration does not move when the execution that owns it is
  // moved; the flow and the worker options both refer to it.
  auto guard = std::make_unique<terminal_command_broker::ActiveCommand>(
      TRY(terminal_command_broker::register_active_command(broker, std::move(key))));
  // From here on every way out drops the guard: the entry leaves the broker
  // and its cancel flag is raised.
  RunbookExecution outcome = TRY(execute_runbook_command(
      services, RunbookExecutionInput{request.origin, scope, selection, signed_in.owner_id,
                                      signed_in.device_key, *guard, generation, signing_roots,
                                      policy_roots}));
  // `scope` and `selection` refer into `request`, so it may be moved only now that the flow has
  // returned. The key goes to the heap to keep one address while the execution is passed on.
  return AuthorizedRunbookExecution{
      std::move(request), std::move(guard),
      std::make_unique<terminal_identity::DeviceKey>(std::move(signed_in.device_key)), generation,
      std::move(outcome)};
}

// Draws on the key, the guard and the request inside `execution` and on the services. Callers keep
// all of them in place until the worker has returned, and only then move the execution into
// finish_runbook_execution.
dispatch::DispatchWorkerOptions runbook_worker_options(
    const RunbookExecutionServices& services, const AuthorizedRunbookExecution& execution) {
  const terminal_identity::IdentityServices& identity = services.policy.identity;
  return {.key = *execution.device_key,
          .operation_id = execution.request.selection.operation_id,
          .cancel = execution.guard->cancel_flag(),
          .account = identity.client.account_counter(),
          .captured_generation = execution.account_generation,
          .clock = identity.clock,
          .adapter = *services.platform.adapter,
          .retention = *services.platform.retention};
}

// Makes the reply for three cases: a report from the authorization, a worker that delivered an
// outcome, and a worker that failed or was lost. `worker` is empty both when none was started and
// when its task was lost; the first test below tells them apart.
Result<Json> finish_runbook_execution(const desktop_api::DesktopApiClient& client,
                                      AuthorizedRunbookExecution execution,
                                      std::optional<Result<outcome::ProcessOutcome>> worker) {
  // Released on every way out, the registration with it.
  const AuthorizedRunbookExecution released = std::move(execution);
  // A report is answered without looking at the account again; the comparison below guards only
  // the reply of a dispatched command.
  if (const Json* report = std::get_if<Json>(&released.outcome))
    return outcome::runbook_execution_report_response(*report);
  TRY(require_saved_authorization(client.account_generation() == released.account_generation));
  // The outer test asks whether there was a worker result at all, the inner one whether it
  // succeeded; only both together give an outcome to return.
  if (worker && *worker) return outcome::runbook_execution_response(std::move(**worker));
  // Here the consumption is certain and only the result of the command is not, so this report
  // names the consumption id.
  const auto& dispatched = std::get<AuthorizedRunbookDispatch>(released.outcome);
  return outcome::runbook_execution_report_response(outcome::runbook_execution_report(
      released.request.scope, released.request.selection, dispatched.token.consumption_id,
      outcome::kDispatchOutcomeUncertain));
}

// The blocking form of the whole execution: authorize, dispatch, finish on the calling thread. A
// worker error is not returned as such but reaches the finishing step as a failed result.
Result<Json> run_runbook_execution(const RunbookExecutionServices& services,
                                   terminal_command_broker::Broker& broker,
                                   RunbookExecuteRequest request) {
  AuthorizedRunbookExecution execution =
      TRY(authorize_runbook_execution(services, broker, std::move(request)));
  std::optional<Result<outcome::ProcessOutcome>> worker;
  // `dispatched` points into `execution`, which is therefore moved only after the worker has
  // returned.
  if (auto* dispatched = std::get_if<AuthorizedRunbookDispatch>(&execution.outcome))
    worker = dispatch::consume_runbook_dispatch(dispatched->dispatch, dispatched->token,
                                                runbook_worker_options(services, execution));
  return finish_runbook_execution(services.policy.identity.client, std::move(execution),
                                  std::move(worker));
}

asio::awaitable<Result<Json>> terminal_runbook_execute_body(command_call::CommandContext& call,
                                                            terminal_command_broker::Broker& broker,
                                                            RunbookExecuteRequest request) {
  // Lives in this frame until both workers were awaited.
  const RunbookExecutionServices services{
      .policy = terminal_distribution::PolicySyncServices{
          terminal_identity::program_identity_services(call.app)}};
  // Copied before `request` moves into the closure, because the report for a lost task needs them
  // when the request is gone.
  const policy::Scope scope = request.scope;
  const Selection selection = request.selection;
  // Mutable since it gives its request away, so it can run only once.
  auto flow = [services = &services, broker = &broker, request = std::move(request)]() mutable {
    return authorize_runbook_execution(*services, *broker, std::move(request));
  };
  // On the blocking pool: the authorization asks the hosted API.
  auto authorized = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // A lost execution task may have journaled and sent its consume request:
  // whether the grant was consumed is unknown.
  if (!authorized)
    co_return outcome::runbook_execution_report_response(outcome::runbook_execution_report(
        scope, selection, std::nullopt, outcome::kConsumptionOrFinalAuthorityUncertain));
  // The outer result told whether the task came back; this one holds the authorization's own
  // refusal, which ends the command with its sentence.
  AuthorizedRunbookExecution execution = CO_TRY(std::move(*authorized));
  std::optional<Result<outcome::ProcessOutcome>> worker;
  if (auto* dispatched = std::get_if<AuthorizedRunbookDispatch>(&execution.outcome)) {
    // Refers to the dispatch inside this frame's `execution`, which stays untouched until the
    // await is over.
    auto run = [dispatched, options = runbook_worker_options(services, execution)] {
      return dispatch::consume_runbook_dispatch(dispatched->dispatch, dispatched->token, options);
    };
    auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(run));
    // A lost task leaves `worker` empty. The command may already have started, so the reply
    // becomes the uncertain outcome report and not an error.
    if (joined) worker = std::move(*joined);
  }
  co_return finish_runbook_execution(services.policy.identity.client, std::move(execution),
                                     std::move(worker));
}

}  // namespace tessaline::terminal_runbook_broker
