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
// Times: every operation that takes a time acts, under the controller lock,
// at the later of that time and the journal's last event, since the run's
// threads read the clock before they take the lock and append in between.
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

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/batch_controller/controller.h"
#include "src/governed/batch_controller/target.h"
#include "src/governed/command_broker/command_adapter.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"

namespace tessaline::terminal_batch_broker {

// The batch target calls the command grant flow makes belong to the
// controller; the broker keeps their names.
using terminal_batch_controller::action_time;
using terminal_batch_controller::begin_batch_grant;
using terminal_batch_controller::check_batch_target_available;
using terminal_batch_controller::check_batch_target_current;
using terminal_batch_controller::claim_batch_grant;
using terminal_batch_controller::lock_batch_controller;
using terminal_batch_controller::record_batch_target_consumption;

using Flag = std::shared_ptr<std::atomic<bool>>;
using terminal_batch_controller::BatchTargetHandle;
using terminal_batch_controller::ControllerLock;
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
using terminal_batch_controller::kBatchObservationUnavailable;
using terminal_batch_controller::kBatchTargetNotCurrent;
using terminal_batch_controller::kBatchTargetUnavailable;
inline constexpr std::string_view kBatchChildRegistryUnavailable =
    "Batch child registry unavailable.";
inline constexpr std::string_view kBatchLaunchRepeated = "Batch launch was cancelled or repeated.";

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

struct Broker {
  // Batch keys ever cancelled; taken before `jobs`.
  PoisonableMutex<std::set<std::string>> cancellations;
  // Batch key to its job; taken after `cancellations`, before a job's children.
  PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<BatchJob>>> jobs;
  std::atomic<bool> closing{false};
};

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

// Every pass of a run and every status of a live job: records passed
// deadlines at `now`; when the run may not continue or was told to stop,
// appends a cancel (a refusal changes nothing), sets the stop flag and
// cancels the children, on every such refresh; a stopped run's children are
// cancelled. The controller lock's sentence, observe_batch_deadlines'.
Result<void> refresh_batch_job(BatchJob& job, std::uint64_t now, bool may_continue);

// Registers the dispatch of target `index` under `child` (the target's
// active-command cancel flag) once it is current. A stopped job or an index
// already registered raises `child` and gives kBatchLaunchRepeated;
// kBatchChildRegistryUnavailable; check_batch_target_current's sentences
// leave `child` as it is.
Result<BatchTargetHandle> register_batch_child(BatchJob& job, std::uint64_t index, Flag child,
                                               std::uint64_t now);

// Gives back a target whose dispatch cannot go ahead. While paused, with the
// job not stopping and nothing of the target recorded (no outstanding
// request, no grant), only its child entry goes: it may be dispatched again
// after a resume. Otherwise appends uncertain (a request was begun or a
// grant bound) or authority_denied for it, then stops the job.
void release_batch_target(BatchJob& job, std::uint64_t index, std::uint64_t now);

// Records what the worker observed of target `index` under `grant_id`: the
// report's outcome, exit code and output digest, or outcome unknown with
// neither without a report. A finish the journal does not take is recorded
// uncertain and stops the job; so does a broken controller lock. The
// children of a stopped run are cancelled.
void finish_batch_target(BatchJob& job, std::uint64_t index, std::string grant_id,
                         const std::optional<terminal_command_broker::CommandWorkerReport>& report,
                         std::uint64_t now);

// Whenever a run ends: stops the job and cancels its children; while the
// run is ready, running or paused, the first unreported target of the
// current stage is recorded uncertain (when the clock reads); the job is
// then finished. Appends are refused silently.
void interrupt_batch_run(BatchJob& job, const Clock& clock = system_clock());

}  // namespace tessaline::terminal_batch_broker
