// "terminal_batch_status" and "terminal_batch_control": where a prepared
// batch stands, and its pause, resume or cancel. Both resolve the signed-in
// user and the verified frozen batch with the hosted API, then act on the
// broker's live job of the batch key; without one they fall back to the
// run's stored journal, which they only observe (a cancel is also recorded
// there when the stored run may still continue).
//
// On this platform no stored journal can be loaded or opened: a status
// without a live job is null when no "current.json" exists and the
// storage's sentence when one does. The storage, the clock and the
// application-data directory are seams so tests reach the code past them.
//
// Locks: the broker's registry and job-map locks are released before a
// job's controller lock is taken; everything a control changes (clock,
// resume check, append, stop flag, children) happens under that one lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/batch/status.h"
#include "src/governed/batch_broker/selection.h"
#include "src/governed/batch_broker/storage.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/batch_controller/records.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_batch_broker {

inline constexpr std::string_view kBatchIdentityChanged = "Batch identity changed.";
inline constexpr std::string_view kStoppedBatchesCannotResume = "Stopped batches cannot resume.";
inline constexpr std::string_view kRecoveredBatchesReadOnly =
    "Recovered batches are read-only. Review new authorization for another run.";
inline constexpr std::string_view kRecoveryObservationUnavailable =
    "Batch recovery observation unavailable.";
inline constexpr std::string_view kCancellationObservationUnavailable =
    "Batch cancellation observation unavailable.";

struct BatchCommandServices {
  desktop_api::DesktopApiClient& client;
  Broker& broker;
  // The application-data directory; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_directory;
  const BatchStorage* storage = &system_batch_storage();
  const Clock* clock = &system_clock();
};

// One call of either command: the calling window's label and its arguments.
struct BatchCall {
  std::string window_label;
  std::string origin;
  policy::Scope scope;
  Selection selection;
};

// The run's `BatchStatus`, or null when there is neither a live job nor a
// stored journal. Blocks on the hosted API and the storage.
[[nodiscard]] Result<Json> read_batch_status(const BatchCommandServices& services,
                                             const BatchCall& call);
// A cancel that reached no live job: the run's storage directory, the
// verified binding and the account generation the batch was resolved under.
struct StoredBatchCancel {
  std::filesystem::path directory;
  terminal_batch_controller::Binding binding;
  std::uint64_t generation = 0;
};
// What a control has done before any stored journal is touched: the reply
// of a live job's change, or the stored cancel still to be recorded.
using BatchControlStep = std::variant<Json, StoredBatchCancel>;

// The common steps, then a live job's change under its controller lock;
// pause and resume without one are refused. Blocks on the hosted API.
[[nodiscard]] Result<BatchControlStep> begin_batch_control(const BatchCommandServices& services,
                                                           const BatchCall& call, Control control);
// The reply of a stored cancel from the cancel recovery task's answer, once
// the account is still the one the batch was resolved under.
[[nodiscard]] Result<Json> answer_stored_cancel(const BatchCommandServices& services,
                                                const StoredBatchCancel& stored,
                                                Result<terminal_batch::BatchStatus> status);
// The run's `BatchStatus` after the change, all on the calling thread.
[[nodiscard]] Result<Json> control_batch(const BatchCommandServices& services,
                                         const BatchCall& call, Control control);
// The control command's task: the common steps and a live job's change in
// one blocking task ("command {command} failed" when it cannot run to its
// end), then a stored cancel in the cancel recovery task of its own ("Batch
// cancellation observation unavailable." when that one cannot).
asio::awaitable<Result<Json>> run_batch_control(shell::Runtime& runtime, std::string command,
                                                BatchCommandServices services, BatchCall request,
                                                Control control);

BatchCommandServices program_batch_command_services(const shell::AppHandle& app,
                                                    desktop_api::DesktopApiClient& client,
                                                    Broker& broker);

asio::awaitable<Result<Json>> terminal_batch_status_body(command_call::CommandContext& call,
                                                         desktop_api::DesktopApiClient& client,
                                                         Broker& broker, BatchCall request);
asio::awaitable<Result<Json>> terminal_batch_control_body(command_call::CommandContext& call,
                                                          desktop_api::DesktopApiClient& client,
                                                          Broker& broker, BatchCall request,
                                                          Control control);

}  // namespace tessaline::terminal_batch_broker
