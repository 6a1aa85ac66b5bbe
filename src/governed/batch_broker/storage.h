// Where a batch run's journal lives and how the batch commands reach it:
// the check of the batch review selection they are given, the run's key in
// the batch broker, its directory under "batch-journals-v1", and the batch
// storage that opens a run's journal for execution or loads a stored one.
//
// Batch storage is a platform service this platform does not provide: the
// product's storage answers "Finite command grant storage is unavailable on
// this platform." after its checks, so no journal is created or read here.
// Tests put a storage of their own behind the interface (a journal on the
// file layer) to reach what follows.
//
// The functions keep no state; a storage may be used from any thread.
// Opening and loading block on the file system (blocking-pool work).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/governed/batch_broker/selection.h"
#include "src/governed/batch_controller/controller.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_batch_broker {

inline constexpr std::string_view kBatchStorageUnavailable =
    "Finite command grant storage is unavailable on this platform.";
inline constexpr std::string_view kNativeBatchStorageUnavailable =
    "Native batch storage unavailable.";

// The calling window is "main" ("Batch execution requires the main
// window."), the selection's device and batch ids are canonical UUIDs and
// its review digest 64 lower-case hex ("Invalid frozen batch selection."),
// and the scope is valid ("Invalid terminal scope."). Gives the scope's API
// path prefix.
Result<std::string> check_frozen_batch_selection(std::string_view window_label,
                                                 const policy::Scope& scope,
                                                 const Selection& selection);

// The canonical digest of [origin without trailing "/", scope, actor id,
// device id, batch id, review digest]: one run in the batch broker. "Invalid
// batch scope.".
Result<std::string> batch_operation_key(std::string_view origin, const policy::Scope& scope,
                                        std::string_view actor_id, const Selection& selection);

// <application data>/"batch-journals-v1"/<digest of [origin, scope, actor
// id, device id]>/<batch id>: the same for every review of one batch.
// kNativeBatchStorageUnavailable without an application-data directory;
// "Invalid batch scope.".
Result<std::filesystem::path> batch_storage_path(
    const std::optional<std::filesystem::path>& app_data, std::string_view origin,
    const policy::Scope& scope, std::string_view actor_id, const Selection& selection);

class BatchStorage {
 public:
  virtual ~BatchStorage() = default;
  // A writable controller for a run of `binding` in `directory`; a new
  // run's journal starts with its one `created` event. A controller made
  // from a journal already there is read-only: no run is continued from
  // storage.
  virtual Result<terminal_batch_controller::BatchController> open(
      const std::filesystem::path& directory, terminal_batch_controller::Binding binding) const = 0;
  // The stored journal of `directory`, replayed, as a read-only controller,
  // only when it is bound to `binding`.
  virtual Result<terminal_batch_controller::BatchController> load(
      const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
      std::uint64_t now) const = 0;
};

// This platform's storage: a directory without two levels of parents is
// "Batch storage invalid."; every open and load is kBatchStorageUnavailable.
const BatchStorage& system_batch_storage();

// The calls the batch commands and tasks make.
Result<terminal_batch_controller::BatchController> open_batch_storage(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    const BatchStorage& storage = system_batch_storage());
Result<terminal_batch_controller::BatchController> load_batch_journal(
    const std::filesystem::path& directory, terminal_batch_controller::Binding binding,
    std::uint64_t now, const BatchStorage& storage = system_batch_storage());

// "Batch storage invalid." unless `directory` has a parent with a parent
// of its own: the check every storage makes before it opens a run.
Result<void> check_batch_storage_directory(const std::filesystem::path& directory);

}  // namespace tessaline::terminal_batch_broker
