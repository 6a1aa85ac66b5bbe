// The grant flow of one reviewed native command (`acquire_command_grant`):
// every check before a grant may be asked for (selection, scope, both root
// sets, the enrolled device, a fresh signed workspace policy, the review,
// the executable inspection and the printf profile), the grant storage and
// the grant-trust state, the device-signed grant request and its verified
// grant, the command's journal, the single-use consumption with the final
// policy, target and review checks, and the dispatch authorization that the
// caller hands to the platform's command adapter.
//
// Once the consume request may have left the device no failure is a
// refusal: the journal is finished with the outcome "unknown" and the flow
// answers the uncertain execution result
// ("consumption_or_final_authority_uncertain"). The consume request is sent
// at most once and nothing is retried.
//
// This platform has no printf diagnostic adapter, grant storage, grant-state
// store, dispatch journal service or command adapter: the flow ends at the
// executable inspection with "The printf diagnostic adapter is unavailable
// on this platform." before any grant storage is touched. Tests put their
// own services behind the same interfaces (`GrantPlatform`) to run the rest.
//
// Blocking: the flow waits on the hosted API, the credential store and the
// file system, so callers run it on the blocking pool; a cancellation is
// seen only at its liveness checks. No state of its own; flows for
// different commands run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "src/governed/batch_controller/target.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/command_broker/dispatch_preconditions.h"
#include "src/governed/command_broker/execution_reply.h"
#include "src/governed/command_broker/selection.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/grants/grant_state.h"
#include "src/governed/journal/dispatch_journal.h"
#include "src/review/records.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_command_broker {

inline constexpr std::string_view kNativeCommandRequestTag = "varex-native-command-request-v1";
inline constexpr std::string_view kGrantStorageRoot = "command-grants-v1";

// The platform's governed-execution services. The defaults are this
// platform's, which have none of them.
struct GrantPlatform {
  const platform::PrintfDiagnostic* printf = &platform::system_printf_diagnostic();
  // Opens (creating when needed) one directory of the grant storage.
  std::function<Result<void>(const std::filesystem::path&)> open_grant_storage;
  const terminal_runbook_broker::GrantStateStorage* grant_states =
      &terminal_runbook_broker::system_grant_state_storage();
  terminal_runbook_broker::GrantStateServices grant_state_services{};
  const terminal_command_journal::DispatchJournalOpener* journals =
      &terminal_command_journal::system_dispatch_journal_opener();
  const CommandAdapter* adapter = &system_command_adapter();
};

// This platform's grant storage open ("Finite command grant storage is
// unavailable on this platform.").
Result<void> open_system_grant_storage(const std::filesystem::path& directory);

// The command journals' scope key: the canonical digest of [origin without
// its trailing "/", user id, scope]; "Invalid journal scope." when it has
// none. One device keeps apart the journals of each origin, user and
// workspace.
[[nodiscard]] Result<std::string> command_journal_scope_key(std::string_view origin,
                                                            std::string_view user_id,
                                                            const policy::Scope& scope);

struct GrantFlowServices {
  // The client, the application identifier, the clock and the random
  // source are its identity services'; the policy roots and the
  // application-data directory its own.
  terminal_distribution::PolicySyncServices policy;
  GrantPlatform platform{.open_grant_storage = open_system_grant_storage};
  std::string signing_roots{command_signing_roots_setting()};
};

// What the caller of the flow holds for it. With a batch target the grant
// request carries the target's batch reference, and the request, the grant
// and the consumption are recorded in the batch journal.
struct GrantFlowInput {
  std::string_view origin;
  std::string_view user_id;
  const policy::Scope& scope;
  const Selection& selection;
  const terminal_identity::DeviceKey& device_key;
  const ActiveCommand& guard;
  std::uint64_t account_generation = 0;
  std::optional<terminal_batch_controller::BatchTargetHandle> batch{};
};

// A dispatch authorization (the journal ends with the consumed event; the
// cancel and account shares are the caller's to fill in) or the uncertain
// execution result.
using GrantOutcome = std::variant<CommandDispatch, CommandExecutionResult>;

[[nodiscard]] Result<GrantOutcome> acquire_command_grant(const GrantFlowServices& services,
                                                         const GrantFlowInput& input);

// The review entry of the selection's proposal revision: the request's own
// sentence, or "Command review invalid." for an answer without a readable
// "entry".
[[nodiscard]] Result<review::Entry> fetch_command_review(desktop_api::DesktopApiClient& client,
                                                         std::string_view origin,
                                                         const policy::Scope& scope,
                                                         const Selection& selection);

}  // namespace tessaline::terminal_command_broker
