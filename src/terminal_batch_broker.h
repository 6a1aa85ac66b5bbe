// The batch broker: the process-wide registry of batch runs. It holds each
// run as a live `BatchJob` under its batch key (at most 16, finished ones
// giving way first), the keys of batches that were ever cancelled (at most
// 256, only ever added), and the closing flag that stops new runs at exit.
//
// Promises: a key cannot be launched while a job for it is held (live, or
// finished and not yet evicted) nor after it was cancelled; once a run is
// told to stop every registered child is cancelled and no new child can be
// registered.
//
// Locks, in the order they may be taken: the cancellation registry, then
// the job map, then a job's child registry; a job's controller lock comes
// before its child registry and is never taken while the cancellation
// registry or the job map is held. Each is a PoisonableMutex: a lock whose
// holder failed reports its "unavailable" sentence from then on. The stop,
// finished and closing flags and the child cancel flags are atomics read
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/terminal_batch/grant_records.h"
#include "src/terminal_batch_controller/controller.h"

namespace tessaline::terminal_batch_broker {

using Flag = std::shared_ptr<std::atomic<bool>>;
using ControllerLock = PoisonableMutex<terminal_batch_controller::BatchController>;
// A run's children: the target index (its position in the plan) of each
// dispatch in flight, to that dispatch's cancel flag (the same flag the
// command broker holds for the target's active command).
using ChildRegistry = PoisonableMutex<std::map<std::uint64_t, Flag>>;

inline constexpr std::size_t kMaxBatchJobs = 16;
inline constexpr std::size_t kMaxBatchCancellations = 256;

inline constexpr std::string_view kBatchBrokerUnavailable = "Batch broker unavailable.";
inline constexpr std::string_view kCancellationRegistryUnavailable =
    "Batch cancellation registry unavailable.";
inline constexpr std::string_view kCancellationRegistryFull =
    "Batch cancellation registry at capacity.";
inline constexpr std::string_view kBatchAlreadyLaunched =
    "Batch already has a native job or the app is closing.";
inline constexpr std::string_view kBatchBrokerFull = "Batch broker at capacity.";
inline constexpr std::string_view kBatchTargetUnavailable = "Batch target unavailable.";
inline constexpr std::string_view kBatchObservationUnavailable =
    "Native batch observation is unavailable. No replay is permitted.";

// One live run, shared by the broker's map, the execution command and every
// worker of the run.
struct BatchJob {
  explicit BatchJob(terminal_batch_controller::BatchController opened)
      : controller(std::make_shared<ControllerLock>(std::in_place, std::move(opened))) {}

  // The run's journal; shared with every BatchTargetHandle of the run.
  std::shared_ptr<ControllerLock> controller;
  ChildRegistry children;
  std::atomic<bool> stop{false};      // set when the run must stop; never cleared
  std::atomic<bool> finished{false};  // set once the run has ended; never cleared
};

// One dispatched target of a run, as the command grant flow carries it.
struct BatchTargetHandle {
  std::shared_ptr<ControllerLock> controller;
  std::uint64_t index = 0;
};

struct Broker {
  // Batch keys ever cancelled; taken before `jobs`.
  PoisonableMutex<std::set<std::string>> cancellations;
  // Batch key to its job; taken after `cancellations`, before a job's children.
  PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<BatchJob>>> jobs;
  std::atomic<bool> closing{false};
};

// The held controller lock, or kBatchObservationUnavailable when an earlier
// holder failed while holding it.
Result<ControllerLock::Guard> lock_batch_controller(ControllerLock& controller);

// The job held under `key`, or none; kBatchBrokerUnavailable.
Result<std::shared_ptr<BatchJob>> find_batch_job(Broker& broker, std::string_view key);

// Adds `key` to the cancellation registry for good (no change when it is
// there; a new key beyond 256 is refused), then, still holding the registry,
// answers find_batch_job.
Result<std::shared_ptr<BatchJob>> register_batch_cancellation(Broker& broker, std::string_view key);

// A new job for `key` around the opened controller. Refused while closing,
// for a key held in the map or ever cancelled, and with 16 jobs held of which
// none has finished (one finished job is evicted to make room). The
// controller is dropped on every refusal.
Result<std::shared_ptr<BatchJob>> launch_batch_job(
    Broker& broker, std::string_view key, terminal_batch_controller::BatchController controller);

// Sets the closing flag, then stops every job and cancels its children
// (nothing more through a broken job map). The registry is not used.
void close_batch_broker(Broker& broker);

// Sets every registered child's cancel flag; the entries stay. Nothing
// through a broken child registry.
void cancel_batch_children(BatchJob& job);

// The batch reference the grant flow puts into its grant request as
// "batch": the plan's batch id, the journal binding's review digest, the
// plan digest and the target's target id. kBatchTargetUnavailable for an
// index outside the plan; the controller lock's sentence.
Result<terminal_batch::BatchReference> check_batch_target_available(
    const BatchTargetHandle& handle);

}  // namespace tessaline::terminal_batch_broker
