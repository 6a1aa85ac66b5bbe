// The two IPC commands of one governed command: "terminal_command_execute"
// (the caller, the exact selection, the scope, the command signing roots
// and the policy roots, the signed-in identity, the operation id registered
// in the broker, the grant flow, then the dispatch handed to the platform's
// command adapter on a blocking worker) and "terminal_command_cancel",
// which raises the shared cancel flag of the same operation id and stops
// nothing by itself.
//
// The dispatcher checks the calling window before the bodies run. Each body
// runs its network and storage work on the blocking pool; the command task
// holds no lock while it waits. The broker is the only shared state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/governed/command_broker/grant_flow.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_command_broker {

inline constexpr std::string_view kWorkerStopped = "Command worker stopped; outcome is uncertain.";

struct ExecuteRequest {
  std::string origin;
  policy::Scope scope;
  Selection selection;
};

// An execution after the grant flow: either its dispatch authorization,
// with the registered command's guard (held until the execution ends), or
// the flow's uncertain result (the guard already released).
struct AuthorizedExecution {
  ExecuteRequest request;
  std::unique_ptr<ActiveCommand> guard;  // a pointer, so the execution moves between tasks
  // Moved into the adapter's worker when it is a dispatch.
  std::variant<CommandDispatch, CommandExecutionResult> outcome;
  // The dispatch's, kept for the reply.
  std::string grant_id;
  std::string consumption_id;
};

// Steps up to the dispatch authorization; a refusal leaves the broker
// without the entry. Blocking.
[[nodiscard]] Result<AuthorizedExecution> authorize_command_execution(
    const GrantFlowServices& services, Broker& broker, ExecuteRequest request);

// The reply once the adapter's worker ended: its report, its sentence
// (outcome "unknown", "dispatch_outcome_uncertain"), or nothing when the
// worker was lost (kWorkerStopped). Releases the guard.
[[nodiscard]] Result<Json> finish_command_execution(
    AuthorizedExecution execution, std::optional<Result<CommandWorkerReport>> worker);

// Both halves with the adapter run in between on the calling thread.
[[nodiscard]] Result<Json> run_command_execution(const GrantFlowServices& services, Broker& broker,
                                                 ExecuteRequest request);

// "terminal_command_cancel" after the window check: the identity request
// (its "user"."id" text, else "Signed-in identity unavailable."), then the
// cancel flag of the derived operation id. Blocking.
[[nodiscard]] Result<Json> cancel_command_execution(desktop_api::DesktopApiClient& client,
                                                    Broker& broker, std::string_view origin,
                                                    const policy::Scope& scope,
                                                    std::string_view operation_id);

// The command bodies over the program's services.
GrantFlowServices program_grant_flow_services(const shell::AppHandle& app);
asio::awaitable<Result<Json>> terminal_command_execute_body(command_call::CommandContext& call,
                                                            Broker& broker, ExecuteRequest request);
asio::awaitable<Result<Json>> terminal_command_cancel_body(command_call::CommandContext& call,
                                                           desktop_api::DesktopApiClient& client,
                                                           Broker& broker, std::string origin,
                                                           policy::Scope scope,
                                                           std::string operation_id);

}  // namespace tessaline::terminal_command_broker
