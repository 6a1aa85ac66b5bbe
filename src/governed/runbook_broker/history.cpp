/*
 * Builds the local history view of one runbook command grant in three blocking stages that a
 * coroutine runs one after the other. The first checks the request, fetches the grant view and
 * packs a self-contained task; the second opens and observes the journal; the third checks the
 * account again, audits a retained record if there is one and assembles the view.
 * `PreparedHistory` carries the request, the account generation and the task between the stages.
 * That generation ties them together: a changed account ends the command instead of mixing two
 * users' data.
 */
#include "src/governed/runbook_broker/history.h"

#include <utility>

#include "src/desktop_api/metadata.h"
#include "src/governed/journal/runbook_audit.h"
#include "src/governed/proofs/ack_rpc.h"
#include "src/governed/proofs/audit.h"
#include "src/governed/runbook_broker/cancel.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_broker {
namespace {

// Refuses each open without looking at the path, so callers get an error here and not the empty
// value that means "no journal for this grant".
class UnavailableHistoryStore final : public RunbookHistoryStore {
 public:
  Result<std::optional<std::filesystem::path>> open(const std::filesystem::path&) const override {
    return fail(std::string(kRunbookHistoryUnavailable));
  }
};

// Joins the workspace base path and the grant id without checking either, so callers validate
// scope and selection first. The last stage appends "/request" to the same route.
std::string grant_route(std::string_view base, std::string_view grant_id) {
  return std::string(base) + "/runbook-command-grants/" + std::string(grant_id);
}

// Identity fields come from the checked request, server fields from the grant view fetched in the
// first stage, so the server state shown is as old as that fetch.
Json history_view(const PreparedHistory& prepared, const HistoryTaskResult& result,
                  const Json& process_proof) {
  const HistoryRequest& request = prepared.request;
  const terminal_runbook::GrantSelection& command = request.selection.command;
  const Json& grant_view = prepared.task.grant_view;
  Json view = Json::object();
  view["schema_version"] = 1;
  view["kind"] = kLocalHistoryViewKind;
  view["tenant_id"] = request.scope.tenant_id;
  view["workspace_id"] = request.scope.workspace_id;
  view["actor_id"] = prepared.task.location.actor_id;
  view["device_id"] = request.selection.device_id;
  view["grant_id"] = request.selection.grant_id;
  view["source"] = records::write_json(command.source);
  view["proposal_id"] = command.proposal_id;
  view["review_digest"] = command.review_digest;
  view["authority_digest"] = command.authority_digest;
  view["grant_digest"] = grant_view["packet"]["digest"];
  view["server_state"] = grant_view["state"];
  view["server_consumption_id"] = grant_view["consumption_id"];
  // Without a local journal this is an explicit null, so the key is present in either case.
  view["observation"] = result.observation ? *result.observation : Json(nullptr);
  view["process_proof"] = process_proof;
  // These three are constant whatever the journal or proof says: the view informs, and no reader
  // may take it as leave to dispatch or retry.
  view["dispatch_authorized"] = false;
  view["retry_authorized"] = false;
  view["server_outcome_attested"] = false;
  return view;
}

}  // namespace

const RunbookHistoryStore& system_runbook_history_store() {
  static const UnavailableHistoryStore store;
  return store;
}

// The key is formed before the store is touched, so an origin, scope or user that yields no key
// fails here and opens nothing.
Result<std::optional<std::filesystem::path>> runbook_history_store(
    const RunbookHistoryStore& store, const HistoryJournalLocation& location,
    std::string_view grant_id) {
  const std::filesystem::path journals =
      location.data_directory / "runbook-command-grants-v1" / "journals";
  const std::string key =
      TRY(runbook_history_key(location.origin, location.scope, location.actor_id));
  return store.open(journals / key / std::string(grant_id));
}

Result<std::optional<Json>> runbook_local_observation(const HistoryTaskInput& input) {
  const std::optional<std::filesystem::path> journal =
      TRY(runbook_history_store(*input.store, input.location, input.grant.grant.grant_id));
  if (!journal) return std::optional<Json>();
  Json observation = TRY(terminal_command_journal::observe_source_bound_journal(
      *journal, input.grant.grant, input.grant.packet.digest, input.grant.packet.envelope));
  // A journal that names no consumption passes whatever the server says. One that names "A" passes
  // only if the grant view also names "A"; with "B" or null there the observation is refused.
  const Json& consumption = observation["consumption_id"];
  if (!consumption.is_null())
    TRY(require_saved_authorization(consumption == input.grant_view["consumption_id"]));
  return std::optional<Json>(std::move(observation));
}

Result<HistoryTaskResult> runbook_observation_worker(const HistoryTaskInput& input) {
  std::optional<Json> observation = TRY(runbook_local_observation(input));
  // No journal is a success, not an error: the empty result leads to a view whose observation and
  // process proof are both null.
  if (!observation) return HistoryTaskResult{};
  // The store is asked a second time, and a journal that was there for the observation may be gone
  // by now; that case is refused, not reported as empty.
  const std::optional<std::filesystem::path> journal =
      TRY(runbook_history_store(*input.store, input.location, input.grant.grant.grant_id));
  TRY(require_saved_authorization(journal.has_value()));
  // Where a platform retains process proofs durably, the record is read
  // here; this one retains none.
  return terminal_runbook_process_history::process_proof_durability_error();
}

Result<PreparedHistory> prepare_runbook_local_history(const RunbookHistoryServices& services,
                                                      HistoryRequest request) {
  desktop_api::DesktopApiClient& client = *services.client;
  const terminal_runbook::HistorySelection& selection = request.selection;
  TRY(terminal_runbook_ack_rpc::check_runbook_selection_authority(selection));
  const policy::Scope& scope = request.scope;
  // Called here only for its refusal, so that a bad scope ends the command before the first
  // request goes out.
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // Noted before the first request, so that an account change during any later fetch shows up in
  // the comparisons.
  const std::uint64_t generation = client.account_generation();
  std::string actor_id = TRY(fetch_runbook_actor_id(client, request.origin));
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  Json grant_view = TRY(desktop_api::terminal_metadata_request_limited(
      client, request.origin, grant_route(base, selection.grant_id), kGrantViewReplyLimit));
  RunbookGrantView grant =
      TRY(runbook_grant_packet_view(grant_view, scope, actor_id, selection.device_id,
                                    selection.grant_id, selection.command, false));
  // If the generation was 7 at the start and is 8 now, the user id and grant view may belong to
  // different sign-ins, and both are dropped.
  TRY(require_saved_authorization(client.account_generation() == generation));
  Result<std::filesystem::path> data = services.data_directory(services.application_identifier);
  // The cause of the failure is replaced by one fixed sentence.
  if (!data) return fail(std::string(kRunbookStorageUnavailable));
  // Origin and scope are copied because `request` is still needed whole below; the user id and
  // grant view can be moved only now, after the grant check has read them.
  HistoryTaskInput task{services.store,
                        {std::move(*data), request.origin, scope, std::move(actor_id)},
                        std::move(grant),
                        std::move(grant_view)};
  // `selection` and `scope` refer into `request`, so neither may be used once it is moved here.
  return PreparedHistory{std::move(request), generation, std::move(task)};
}

Result<Json> finish_runbook_local_history(desktop_api::DesktopApiClient& client,
                                          const PreparedHistory& prepared,
                                          HistoryTaskResult result) {
  // Compares with the generation from the first stage, not a fresh one, so a change between the
  // stages counts too.
  const auto account_unchanged = [&] {
    return require_saved_authorization(client.account_generation() == prepared.generation);
  };
  TRY(account_unchanged());
  Json process_proof(nullptr);
  if (result.retained) {
    const HistoryRequest& request = prepared.request;
    const std::string base =
        TRY(records::validate_terminal_scope(request.scope.tenant_id, request.scope.workspace_id));
    const Json request_view = TRY(desktop_api::terminal_metadata_request_limited(
        client, request.origin, grant_route(base, request.selection.grant_id) + "/request",
        kGrantViewReplyLimit));
    // The fetch above may have spanned an account change, so its reply is not used until this
    // passes.
    TRY(account_unchanged());
    const Json* proof = TRY(runbook_grant_request_view(
        request_view, request.scope, prepared.task.location.actor_id, prepared.task.grant));
    process_proof = TRY(terminal_runbook_audit::audit_runbook_journal(*result.retained, *proof,
                                                                      prepared.task.grant));
  }
  TRY(account_unchanged());
  return history_view(prepared, result, process_proof);
}

asio::awaitable<Result<Json>> read_runbook_local_history(command_call::CommandContext& call,
                                                         RunbookHistoryServices services,
                                                         HistoryRequest request) {
  shell::Runtime& runtime = call.app.runtime();
  const std::string stopped = "command " + std::string(call.command) + " failed";
  // The pointer to `services` stays valid because the coroutine holds its own copy and is
  // suspended until the task ends.
  auto prepare = [services = &services, request = std::move(request)]() mutable {
    return prepare_runbook_local_history(*services, std::move(request));
  };
  auto prepared_joined = co_await shell::spawn_blocking(runtime, std::move(prepare));
  if (!prepared_joined) co_return fail(stopped);
  // Two failures are kept apart: an empty join means the task gave no result, while an error
  // inside it is the stage's own sentence and is passed on unchanged.
  PreparedHistory prepared = CO_TRY(std::move(*prepared_joined));

  // The task gets a copy because `prepared` is needed again by the last stage.
  auto observe = [input = prepared.task]() { return runbook_observation_worker(input); };
  auto observed = co_await shell::spawn_blocking(runtime, std::move(observe));
  if (!observed) co_return fail(std::string(kRunbookHistoryReaderStopped));
  HistoryTaskResult result = CO_TRY(std::move(*observed));

  auto finish = [client = services.client, prepared = std::move(prepared),
                 result = std::move(result)]() mutable {
    return finish_runbook_local_history(*client, prepared, std::move(result));
  };
  auto finished = co_await shell::spawn_blocking(runtime, std::move(finish));
  if (!finished) co_return fail(stopped);
  co_return std::move(*finished);
}

}  // namespace tessaline::terminal_runbook_broker
