/*
 * Takes one governed command from an execute request to its JSON reply, and raises the cancel flag
 * of a running one. Execution has two halves, authorization and finishing, with the platform
 * adapter run between them: the blocking function does all of it on one thread, while the
 * coroutine body puts authorization and adapter on the blocking pool. When there is a dispatch,
 * the execution passed between the halves also owns the broker registration, so a cancel can find
 * the command until its reply is built. Cancelling derives the operation id again from the same
 * inputs, which is how both commands meet at one broker entry.
 */
#include "src/governed/command_broker/commands.h"

#include <utility>

#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/commands.h"

namespace tessaline::terminal_command_broker {
namespace {

using terminal_identity::reply_member;

// Echoes the id the caller sent, not the derived one the broker is keyed by.
Json cancellation_reply(std::string_view operation_id) {
  Json reply = Json::object();
  reply["schema_version"] = 1;
  reply["operation_id"] = operation_id;
  reply["cancel_requested"] = true;
  reply["rollback_claimed"] = false;
  return reply;
}

}  // namespace

Result<AuthorizedExecution> authorize_command_execution(const GrantFlowServices& services,
                                                        Broker& broker, ExecuteRequest request) {
  // These references point into request, so it may be moved only once the grant flow has finished
  // reading them.
  const policy::Scope& scope = request.scope;
  const Selection& selection = request.selection;
  TRY(validate_exact_command_selection(selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // The parsed roots are dropped here and loaded again by the grant flow; these two calls refuse
  // an unprovisioned build before the identity request goes out.
  TRY(require_command_signing_roots(services.signing_roots));
  TRY(terminal_distribution::load_policy_roots(services.policy.roots_setting));
  const terminal_identity::IdentityServices& identity = services.policy.identity;
  // Taken before the identity request, so an account change during that request shows up as a
  // different generation in later checks. Taken afterwards, the mark could belong to the new
  // account while owner_id is still the old one.
  const std::uint64_t generation = identity.client.account_generation();
  const terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, request.origin, scope, false));
  std::string operation_id = TRY(derive_command_operation_id(
      request.origin, scope, signed_in.owner_id, selection.operation_id));
  // Registration precedes the grant flow so that a cancel also reaches a command still waiting for
  // its grant.
  ActiveCommand guard = TRY(register_active_command(broker, std::move(operation_id)));
  // From here on every way out drops the guard: the entry leaves the broker
  // and its cancel flag is raised.
  GrantOutcome outcome = TRY(acquire_command_grant(
      services, GrantFlowInput{request.origin, signed_in.owner_id, scope, selection,
                               signed_in.device_key, guard, generation}));
  AuthorizedExecution execution{std::move(request), nullptr, std::move(outcome), {}, {}};
  if (auto* dispatch = std::get_if<CommandDispatch>(&execution.outcome)) {
    // The ids are copied because the adapter takes the dispatch away before the reply is built.
    execution.grant_id = dispatch->grant_id;
    execution.consumption_id = dispatch->consumption_id;
    // The flag must be taken before guard is moved into the execution a few lines below.
    dispatch->cancel = guard.cancel_flag();
    dispatch->account = identity.client.account_counter();
    dispatch->account_generation = generation;
    execution.guard = std::make_unique<ActiveCommand>(std::move(guard));
  }
  return execution;
}

Result<Json> finish_command_execution(AuthorizedExecution execution,
                                      std::optional<Result<CommandWorkerReport>> worker) {
  // Moving into a local ties the release of the guard to this function's return, after the reply
  // has been built.
  const AuthorizedExecution released = std::move(execution);
  const ExecuteRequest& request = released.request;
  CommandExecutionResult result;
  // Moving a dispatch out leaves the variant on its CommandDispatch alternative, so this test
  // still tells the two cases apart after the adapter ran.
  if (const auto* uncertain = std::get_if<CommandExecutionResult>(&released.outcome)) {
    result = *uncertain;
  } else {
    if (!worker) return fail(std::string(kWorkerStopped));
    std::optional<CommandWorkerReport> report;
    // A failed inner result leaves report empty, so the builder answers "unknown" with the
    // uncertain code; the adapter's own sentence does not reach the reply.
    if (*worker) report = std::move(**worker);
    result = build_command_execution_result(request.scope, request.selection, released.grant_id,
                                            released.consumption_id, std::move(report),
                                            kDispatchOutcomeUncertain);
  }
  return Json::parse(execution_result_text(result));
}

Result<Json> run_command_execution(const GrantFlowServices& services, Broker& broker,
                                   ExecuteRequest request) {
  AuthorizedExecution execution =
      TRY(authorize_command_execution(services, broker, std::move(request)));
  std::optional<Result<CommandWorkerReport>> worker;
  // An uncertain outcome skips the adapter and leaves worker empty, which the finishing half does
  // not look at in that case.
  if (auto* dispatch = std::get_if<CommandDispatch>(&execution.outcome))
    worker = services.platform.adapter->run(std::move(*dispatch));
  return finish_command_execution(std::move(execution), std::move(worker));
}

Result<Json> cancel_command_execution(desktop_api::DesktopApiClient& client, Broker& broker,
                                      std::string_view origin, const policy::Scope& scope,
                                      std::string_view operation_id) {
  if (!uuid::is_canonical_uuid(operation_id)) return fail("Invalid command cancellation.");
  const Json me = TRY(desktop_api::terminal_metadata_request(client, origin, "/api/auth/me",
                                                             std::nullopt, std::nullopt));
  const Json& user = reply_member(me, "user");
  const Json& id = reply_member(user, "id");
  if (!user.is_object() || !id.is_string()) return fail("Signed-in identity unavailable.");
  // The user id comes from the current sign-in, so it must equal the owner id used at registration
  // for the derived ids to match.
  const std::string derived =
      TRY(derive_command_operation_id(origin, scope, id.get<std::string>(), operation_id));
  TRY(cancel_active_command(broker, derived));
  return cancellation_reply(operation_id);
}

GrantFlowServices program_grant_flow_services(const shell::AppHandle& app) {
  return GrantFlowServices{.policy = terminal_distribution::PolicySyncServices{
                               terminal_identity::program_identity_services(app)}};
}

asio::awaitable<Result<Json>> terminal_command_execute_body(command_call::CommandContext& call,
                                                            Broker& broker,
                                                            ExecuteRequest request) {
  // Lives in this frame until both workers were awaited.
  const GrantFlowServices services = program_grant_flow_services(call.app);
  // The closure owns the request but only points at the services and the broker, so both must
  // outlive the await below.
  auto flow = [services = &services, broker = &broker, request = std::move(request)]() mutable {
    return authorize_command_execution(*services, *broker, std::move(request));
  };
  // On the blocking pool: the authorization asks the hosted API.
  auto authorized = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // The outer result says whether the pool task completed; the inner one, unwrapped next, carries
  // the authorization's own refusal.
  if (!authorized) co_return fail(std::string(kWorkerStopped));
  AuthorizedExecution execution = CO_TRY(std::move(*authorized));
  std::optional<Result<CommandWorkerReport>> worker;
  if (auto* dispatch = std::get_if<CommandDispatch>(&execution.outcome)) {
    auto run = [adapter = services.platform.adapter, dispatch = std::move(*dispatch)]() mutable {
      return adapter->run(std::move(dispatch));
    };
    auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(run));
    // A lost task leaves worker empty, and the finishing half then fails with kWorkerStopped
    // instead of building a result.
    if (joined) worker = std::move(*joined);
  }
  co_return finish_command_execution(std::move(execution), std::move(worker));
}

asio::awaitable<Result<Json>> terminal_command_cancel_body(command_call::CommandContext& call,
                                                           desktop_api::DesktopApiClient& client,
                                                           Broker& broker, std::string origin,
                                                           policy::Scope scope,
                                                           std::string operation_id) {
  // The texts and the scope move into the closure, while client and broker are borrowed and must
  // live until the pool task ends.
  auto cancel = [client = &client, broker = &broker, origin = std::move(origin),
                 scope = std::move(scope), operation_id = std::move(operation_id)] {
    return cancel_command_execution(*client, *broker, origin, scope, operation_id);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(cancel));
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_command_broker
