// One dispatched target of a batch run, as the command grant flow carries
// it, and the calls that flow makes on the run's controller: whether the
// target is still current, the batch reference it puts into its grant
// request, and the records of its begun request, claimed grant and verified
// consumption.
//
// Each call takes only the one run's controller lock (a job's controller
// lock, in the lock order the batch broker states) and appends at
// `action_time`, since the run's threads read the clock before they take
// the lock and append in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/batch_controller/controller.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"

namespace tessaline::terminal_batch_controller {

using ControllerLock = PoisonableMutex<BatchController>;

inline constexpr std::string_view kBatchTargetUnavailable = "Batch target unavailable.";
inline constexpr std::string_view kBatchObservationUnavailable =
    "Native batch observation is unavailable. No replay is permitted.";
inline constexpr std::string_view kBatchTargetNotCurrent =
    "Batch paused, stopped, expired or no longer current.";

// One dispatched target of a run: the run's journal (shared with the run's
// job) and the target's index in the plan.
struct BatchTargetHandle {
  std::shared_ptr<ControllerLock> controller;
  std::uint64_t index = 0;
};

// The held controller lock, or kBatchObservationUnavailable when an earlier
// holder failed while holding it.
Result<ControllerLock::Guard> lock_batch_controller(ControllerLock& controller);

// The time an operation acts at, with the controller lock held: a reading
// that trails the journal's last event is taken as that event's time, so a
// run never fails on the order in which two threads read one clock. A
// reading beyond the journal's range is still refused by it.
std::uint64_t action_time(const BatchController& controller, std::uint64_t now);

// Whether target `index` may be dispatched at `now`: after passed deadlines
// are recorded, the run is writable, ready or running, in the target's
// stage, and the target has no report and may launch. kBatchTargetNotCurrent;
// kBatchTargetUnavailable for an index outside the plan; the controller
// lock's sentence, observe_batch_deadlines'.
Result<void> check_batch_target_current(ControllerLock& controller, std::uint64_t index,
                                        std::uint64_t now);

// The grant flow's records of one dispatched target, each under the
// controller lock and preceded by an observation: the begun request, the
// verified grant's claim and its verified consumption. The controller
// lock's sentence or the journal's.
Result<void> begin_batch_grant(const BatchTargetHandle& handle, std::string request_id,
                               std::string request_digest, std::uint64_t now);
Result<void> claim_batch_grant(const BatchTargetHandle& handle, const policy::VerifiedGrant& grant,
                               std::uint64_t now);
Result<void> record_batch_target_consumption(const BatchTargetHandle& handle,
                                             const policy::VerifiedConsumption& consumption,
                                             std::uint64_t now);

// The batch reference the grant flow puts into its grant request as
// "batch": the plan's batch id, the journal binding's review digest, the
// plan digest and the target's target id. kBatchTargetUnavailable for an
// index outside the plan; the controller lock's sentence.
Result<terminal_batch::BatchReference> check_batch_target_available(
    const BatchTargetHandle& handle);

}  // namespace tessaline::terminal_batch_controller
