// The execution of one granted runbook step command
// ("terminal_runbook_execute") through the runbook broker: the grant view
// and the original request view from the hosted API, the grant request
// prepared again and matched to the original, the grant verified twice
// (without and against the device's protected grant-trust state), the
// workspace policy synchronised and bound to the grant, the grant-trust
// state committed, the runbook command journal opened, the consume request
// journaled before it leaves the device, the consumption verified after a
// second preparation and synchronisation and journaled, and the dispatch
// window checked; the consumed dispatch then goes to the dispatch worker.
//
// Once the consume request is journaled a failure is no refusal: the
// journal is finished "unknown" and the answer is a report whose code names
// the uncertainty, since the hosted API may have recorded the consumption.
// A journal already past its first phase is never continued.
//
// This platform has no printf diagnostic adapter, grant storage,
// grant-state store, dispatch journal or command adapter: with provisioned
// roots the execution ends at the first preparation with "The printf
// diagnostic adapter is unavailable on this platform.". Tests put their own
// services behind the same interfaces (`RunbookExecutionPlatform`).
//
// Blocking: the execution waits on the hosted API, the credential store
// and the file system; the command body runs it on one blocking task and
// the dispatch worker on a second. The command broker is the only shared
// state; the cancel flag is read at every checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/governed/command_broker/dispatch_preconditions.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/dispatch/consumption.h"
#include "src/governed/dispatch/dispatch_worker.h"
#include "src/governed/dispatch/retention.h"
#include "src/governed/grants/grant_cache.h"
#include "src/governed/grants/grant_state.h"
#include "src/governed/journal/dispatch_journal.h"
#include "src/governed/proofs/report.h"
#include "src/governed/proofs/selection.h"
#include "src/governed/runbook_broker/history.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::size_t kGrantDocumentLimit = 65'536;

// The platform's services of a runbook execution. The defaults are this
// platform's, which have none of them.
struct RunbookExecutionPlatform {
  const platform::PrintfDiagnostic* printf = &platform::system_printf_diagnostic();
  // Opens one directory of the grant storage (this platform: its sentence).
  std::function<Result<void>(const std::filesystem::path&)> open_grant_storage =
      [](const std::filesystem::path& directory) -> Result<void> {
    TRY(open_command_grant_storage(directory));
    return {};
  };
  const GrantStateStorage* grant_states = &system_grant_state_storage();
  GrantStateServices grant_state_services{};
  // The opener of the runbook command journal at a path; unset: this
  // platform's, which opens none.
  std::function<std::unique_ptr<terminal_command_journal::DispatchJournalOpener>(
      const std::filesystem::path&)>
      journals;
  const terminal_runbook_dispatch::RunbookDispatchAdapter* adapter =
      &terminal_runbook_dispatch::system_runbook_dispatch_adapter();
  const terminal_runbook_process_retention::ProcessProofRetention* retention =
      &terminal_runbook_process_retention::system_process_proof_retention();
};

struct RunbookExecutionServices {
  // The client, application identifier, clock and random source are its
  // identity services'; the policy roots and the application-data
  // directory its own.
  terminal_distribution::PolicySyncServices policy;
  RunbookExecutionPlatform platform{};
  std::string signing_roots{terminal_command_broker::command_signing_roots_setting()};
};

struct RunbookExecuteRequest {
  std::string origin;
  policy::Scope scope;
  Selection selection;
};

// The saved-authorization refusal as an error value.
std::unexpected<Error> saved_runbook_authority_error();

// The operation, device and grant ids canonical UUIDs (else the
// saved-authorization refusal), then the command's check_runbook_selection.
Result<void> check_runbook_execution_selection(const Selection& selection);

// A fresh signed policy accepted under exactly `policy_roots`, of the
// grant's workspace, generation, revision and digest; else the
// saved-authorization refusal.
Result<void> check_runbook_policy_binding(const terminal_distribution::SyncedPolicy& synced,
                                          const policy::runbook::Grant& grant,
                                          const policy::TrustedKeys& policy_roots);

// What an execution runs with, fixed before it starts.
struct RunbookExecutionInput {
  std::string_view origin;
  const policy::Scope& scope;
  const Selection& selection;
  std::string_view user_id;
  const terminal_identity::DeviceKey& device_key;
  const terminal_command_broker::ActiveCommand& registration;
  std::uint64_t account_generation = 0;
  const policy::TrustedKeys& signing_roots;
  const policy::TrustedKeys& policy_roots;
};

// A consumed dispatch whose window held when it was prepared.
struct AuthorizedRunbookDispatch {
  terminal_runbook_dispatch::RunbookDispatch dispatch;
  terminal_runbook_dispatch::RunbookDispatchToken token;
};

// A report without an observed outcome, or the dispatch for the worker.
using RunbookExecution = std::variant<Json, AuthorizedRunbookDispatch>;

[[nodiscard]] Result<RunbookExecution> execute_runbook_command(
    const RunbookExecutionServices& services, const RunbookExecutionInput& input);

// An execution after execute_runbook_command, holding what the dispatch
// worker and the answer need.
struct AuthorizedRunbookExecution {
  RunbookExecuteRequest request;
  std::unique_ptr<terminal_command_broker::ActiveCommand> guard;  // held until the answer
  std::unique_ptr<terminal_identity::DeviceKey> device_key;
  std::uint64_t account_generation = 0;
  RunbookExecution outcome;
};

// The command up to the dispatch: selection, scope, both root sets, the
// signed-in identity with the account unchanged, the broker registration,
// then the execution. A refusal leaves the broker without the entry.
[[nodiscard]] Result<AuthorizedRunbookExecution> authorize_runbook_execution(
    const RunbookExecutionServices& services, terminal_command_broker::Broker& broker,
    RunbookExecuteRequest request);

// The options of the dispatch worker of an authorized execution.
terminal_runbook_dispatch::DispatchWorkerOptions runbook_worker_options(
    const RunbookExecutionServices& services, const AuthorizedRunbookExecution& execution);

// The answer once the worker ended (nothing: it was lost): a report
// answers as it is; an account changed since the start gives the
// saved-authorization refusal; a worker's outcome is the response, its
// failure or loss the report "dispatch_outcome_uncertain". Releases the
// registration.
[[nodiscard]] Result<Json> finish_runbook_execution(
    const desktop_api::DesktopApiClient& client, AuthorizedRunbookExecution execution,
    std::optional<Result<terminal_runbook_outcome::ProcessOutcome>> worker);

// All three with the worker run in between on the calling thread.
[[nodiscard]] Result<Json> run_runbook_execution(const RunbookExecutionServices& services,
                                                 terminal_command_broker::Broker& broker,
                                                 RunbookExecuteRequest request);

// The command body over the program's services.
asio::awaitable<Result<Json>> terminal_runbook_execute_body(command_call::CommandContext& call,
                                                            terminal_command_broker::Broker& broker,
                                                            RunbookExecuteRequest request);

}  // namespace tessaline::terminal_runbook_broker
