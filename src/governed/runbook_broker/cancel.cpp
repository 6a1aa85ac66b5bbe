/*
 * Asks the command broker to cancel a running runbook command of the signed-in user. The blocking
 * path checks the id and scope, reads the user from the hosted API, derives the broker key and
 * hands it to the broker. The execution registers under a key from the same runbook_operation_key,
 * so both sides must feed it equal values or the cancellation finds nothing. The coroutine only
 * moves this work to the blocking pool.
 */
#include "src/governed/runbook_broker/cancel.h"

#include <optional>
#include <utility>

#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/proofs/grant_views.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_broker {
namespace {

// Built only after the broker call succeeded; its members are constants apart from the id, as
// nothing here waits for the process to end.
Json cancel_report(std::string_view operation_id) {
  Json report = Json::object();
  report["schema_version"] = 1;
  report["kind"] = kCancelReportKind;
  report["operation_id"] = operation_id;
  report["cancel_requested"] = true;
  report["rollback_claimed"] = false;
  return report;
}

}  // namespace

Result<std::string> fetch_runbook_actor_id(desktop_api::DesktopApiClient& client,
                                           std::string_view origin) {
  const Json me = TRY(desktop_api::terminal_metadata_request(client, origin, "/api/auth/me",
                                                             std::nullopt, std::nullopt));
  // A reply that is no object gives the end iterator, and the tests below stop there before `user`
  // is dereferenced.
  const auto user = me.is_object() ? me.find("user") : me.end();
  const bool has_id =
      user != me.end() && user->is_object() && user->contains("id") && (*user)["id"].is_string();
  // Must stay ahead of the read below, which relies on `user` being an object with a text id.
  TRY(require_saved_authorization(has_id));
  return (*user)["id"].get<std::string>();
}

Result<std::string> runbook_operation_key(std::string_view origin, const policy::Scope& scope,
                                          std::string_view user_id, std::string_view operation_id) {
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(require_saved_authorization(uuid::is_canonical_uuid(operation_id)));
  // The prefix keeps this key apart from one derived from the bare operation id for the same
  // origin, scope and user.
  return terminal_command_broker::derive_command_operation_id(
      origin, scope, user_id, "runbook:" + std::string(operation_id));
}

Result<Json> cancel_runbook_command(desktop_api::DesktopApiClient& client,
                                    terminal_command_broker::Broker& broker,
                                    std::string_view origin, const policy::Scope& scope,
                                    std::string_view operation_id) {
  TRY(require_saved_authorization(uuid::is_canonical_uuid(operation_id)));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // Read before the request and compared after it: if it was 4 and is 5 afterwards, the account
  // changed meanwhile and the user id is dropped before a key is derived from it.
  const std::uint64_t generation = client.account_generation();
  const std::string user_id = TRY(fetch_runbook_actor_id(client, origin));
  TRY(require_saved_authorization(client.account_generation() == generation));
  const std::string key = TRY(runbook_operation_key(origin, scope, user_id, operation_id));
  TRY(terminal_command_broker::cancel_active_command(broker, key));
  return cancel_report(operation_id);
}

asio::awaitable<Result<Json>> terminal_runbook_cancel_body(command_call::CommandContext& call,
                                                           desktop_api::DesktopApiClient& client,
                                                           terminal_command_broker::Broker& broker,
                                                           std::string origin, policy::Scope scope,
                                                           std::string operation_id) {
  // The closure owns the texts and the scope, but only points to the client and the broker, which
  // must live until the await below is over.
  auto cancel = [client = &client, broker = &broker, origin = std::move(origin),
                 scope = std::move(scope), operation_id = std::move(operation_id)] {
    return cancel_runbook_command(*client, *broker, origin, scope, operation_id);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(cancel));
  // An empty `joined` means the task itself was lost; a refusal by cancel_runbook_command travels
  // inside it and keeps its own sentence.
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_runbook_broker
