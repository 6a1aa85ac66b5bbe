// Cancellation of a running runbook step command: the key under which the
// execution registers its active command in the command broker, derived
// from the API origin, the workspace, the signed-in user and the operation
// id, and the command that raises that command's cancel flag. A
// cancellation can only reach a command of the same user, workspace and
// origin; its reply confirms the request, never a stop or a rollback.
//
// Blocking (the identity read waits on the hosted API) but for the key;
// any number may run at once (the broker takes its own lock).
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/runtime.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::string_view kCancelReportKind = "terminal_runbook_cancel_report";

// The text member "id" of the member "user" of "/api/auth/me" at `origin`;
// the request's own sentence, or the saved-authorization refusal for a
// reply without one.
[[nodiscard]] Result<std::string> fetch_runbook_actor_id(desktop_api::DesktopApiClient& client,
                                                         std::string_view origin);

// The broker key of the runbook execution `operation_id`: the scope must be
// valid ("Invalid terminal scope.") and the id a canonical UUID (else the
// saved-authorization refusal); then the command broker's digest of
// origin, scope, user id and "runbook:" + operation id.
[[nodiscard]] Result<std::string> runbook_operation_key(std::string_view origin,
                                                        const policy::Scope& scope,
                                                        std::string_view user_id,
                                                        std::string_view operation_id);

// After the table's main-window check: the operation id, the scope, the
// signed-in user (the account must not change during the read), the key,
// then the broker's cancellation. The "terminal_runbook_cancel_report".
[[nodiscard]] Result<Json> cancel_runbook_command(desktop_api::DesktopApiClient& client,
                                                  terminal_command_broker::Broker& broker,
                                                  std::string_view origin,
                                                  const policy::Scope& scope,
                                                  std::string_view operation_id);

// The command body: cancel_runbook_command on the blocking pool.
asio::awaitable<Result<Json>> terminal_runbook_cancel_body(command_call::CommandContext& call,
                                                           desktop_api::DesktopApiClient& client,
                                                           terminal_command_broker::Broker& broker,
                                                           std::string origin, policy::Scope scope,
                                                           std::string operation_id);

}  // namespace tessaline::terminal_runbook_broker
