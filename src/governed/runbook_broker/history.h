// What this device knows of one runbook command grant, verified again
// before it is shown: the hosted API's grant view, the local observation of
// the command journal the device kept for the grant and the process proof
// retained for its execution. The journals live under the application-data
// directory, "runbook-command-grants-v1" / "journals" / the runbook journal
// key of origin, user and workspace / the grant id, behind the platform's
// store (`RunbookHistoryStore`). This platform has none: its store answers
// "Runbook local history is unavailable on this platform.", so the command
// ends there once the grant view has passed; the steps after it run with a
// store that a platform (or a test) provides.
//
// The command body runs on a task of the runtime; its reads run one after
// the other on the blocking pool, the journal work in one blocking task per
// call. Calls share nothing but the API client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/runtime.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/proofs/grant_views.h"
#include "src/governed/proofs/history.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal_runbook_broker {

inline constexpr std::string_view kRunbookHistoryUnavailable =
    "Runbook local history is unavailable on this platform.";
inline constexpr std::string_view kRunbookHistoryReaderStopped =
    "Runbook local history reader stopped.";
inline constexpr std::string_view kRunbookStorageUnavailable = "Runbook storage unavailable.";
inline constexpr std::string_view kLocalHistoryViewKind = "terminal_runbook_local_history_view";
// The grant view and the grant request view are read up to this size.
inline constexpr std::size_t kGrantViewReplyLimit = 65'536;

// The platform's store of local runbook journals.
class RunbookHistoryStore {
 public:
  virtual ~RunbookHistoryStore() = default;
  // The grant's journal at `path`, opened: the directory to observe, none
  // when the grant has no local journal, or a sentence.
  [[nodiscard]] virtual Result<std::optional<std::filesystem::path>> open(
      const std::filesystem::path& path) const = 0;
};

// This platform's store: always "Runbook local history is unavailable on
// this platform.".
const RunbookHistoryStore& system_runbook_history_store();

// Whose journals: the application-data directory, the API origin, the
// workspace and the signed-in user.
struct HistoryJournalLocation {
  std::filesystem::path data_directory;
  std::string origin;
  policy::Scope scope;
  std::string actor_id;
};

// The journal path of `grant_id` (its key's sentence when the key cannot
// be formed), opened by `store`.
[[nodiscard]] Result<std::optional<std::filesystem::path>> runbook_history_store(
    const RunbookHistoryStore& store, const HistoryJournalLocation& location,
    std::string_view grant_id);

// What the local history task owns: copies of everything it reads.
struct HistoryTaskInput {
  const RunbookHistoryStore* store = nullptr;  // not owned; outlives the task
  HistoryJournalLocation location;
  RunbookGrantView grant;
  Json grant_view;  // the hosted API's document the grant came from
};

struct HistoryTaskResult {
  std::optional<Json> observation;
  std::optional<terminal_runbook_process_history::RetainedProcessRecord> retained;
};

// The observation of the grant's local journal, none without one; an
// observation that names a consumption must name the grant view's (else
// the saved-authorization refusal).
[[nodiscard]] Result<std::optional<Json>> runbook_local_observation(const HistoryTaskInput& input);

// The task body: the observation; with one, the store again (none is the
// saved-authorization refusal), then the process proof durability
// sentence, since this body never retains a process record.
[[nodiscard]] Result<HistoryTaskResult> runbook_observation_worker(const HistoryTaskInput& input);

struct RunbookHistoryServices {
  desktop_api::DesktopApiClient* client = nullptr;  // not owned
  std::string application_identifier;
  const RunbookHistoryStore* store = &system_runbook_history_store();  // not owned
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory =
      terminal_distribution::app_data_directory;
};

struct HistoryRequest {
  std::string origin;
  policy::Scope scope;
  terminal_runbook::HistorySelection selection;
};

// Everything the steps after the task need.
struct PreparedHistory {
  HistoryRequest request;
  std::uint64_t generation = 0;  // the account generation noted first
  HistoryTaskInput task;
};

// The steps up to the task, after the table's main-window check: the
// selection, the scope, the signed-in user, the grant view (any state) and
// the application-data directory, the account unchanged throughout.
// Blocking.
[[nodiscard]] Result<PreparedHistory> prepare_runbook_local_history(
    const RunbookHistoryServices& services, HistoryRequest request);

// The steps after the task: the account still unchanged; with a retained
// record the grant request view and the audit of the record; then the
// "terminal_runbook_local_history_view". Blocking.
[[nodiscard]] Result<Json> finish_runbook_local_history(desktop_api::DesktopApiClient& client,
                                                        const PreparedHistory& prepared,
                                                        HistoryTaskResult result);

// The command body: the three stages one after the other on the blocking
// pool; a task that ends without a result is "Runbook local history reader
// stopped.".
asio::awaitable<Result<Json>> read_runbook_local_history(command_call::CommandContext& call,
                                                         RunbookHistoryServices services,
                                                         HistoryRequest request);

}  // namespace tessaline::terminal_runbook_broker
