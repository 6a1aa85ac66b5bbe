/*
 * Connects the grant flow of one target to the controller of its batch run. Every operation first
 * takes the controller lock, and those that depend on time then raise the caller's clock reading
 * to the last event's time. The three recording calls share one helper that does both before
 * appending to the journal. The two checks use the lock directly: one records passed deadlines and
 * judges whether the target is current, the other only reads the reference data.
 */
#include "src/governed/batch_controller/target.h"

#include <algorithm>
#include <utility>

#include "src/governed/batch_controller/observation.h"

namespace tessaline::terminal_batch_controller {
namespace {

using policy::batch::Phase;

// Appends under the handle's controller lock, at action_time.
template <class Append>
Result<void> with_controller(const BatchTargetHandle& handle, std::uint64_t now, Append append) {
  // The guard lives until `append` has returned, so no other holder can add an event between
  // choosing the time and appending at it. `append` gets the held controller and does not take the
  // lock itself.
  auto held = TRY(lock_batch_controller(*handle.controller));
  return append(*held, action_time(*held, now));
}

}  // namespace

// Moves the guard out to the caller, so the lock stays held until the caller's guard is destroyed.
Result<ControllerLock::Guard> lock_batch_controller(ControllerLock& controller) {
  auto held = controller.lock();
  if (!held) return fail(std::string(kBatchObservationUnavailable));
  return std::move(*held);
}

// With a last event at 1000, a reading of 990 becomes 1000 and one of 1005 is kept. An empty
// journal has no last event to read, so the reading stands.
std::uint64_t action_time(const BatchController& controller, std::uint64_t now) {
  if (controller.journal.events.empty()) return now;
  return std::max(now, controller.journal.events.back().data.at);
}

// The lock is released on return, so the answer describes the run at that moment and reserves
// nothing.
Result<void> check_batch_target_current(ControllerLock& controller, std::uint64_t index,
                                        std::uint64_t now) {
  auto held = TRY(lock_batch_controller(controller));
  now = action_time(*held, now);
  // Comes before the observation, so the snapshot judged below already reflects deadlines that
  // have passed.
  TRY(observe_batch_deadlines(*held, now));
  const terminal_batch::BatchObservation observation = observe_batch_journal(*held);
  const policy::batch::Snapshot& snapshot = observation.snapshot;
  // Must precede both the snapshot and the plan access by this index.
  if (index >= snapshot.targets.size()) return fail(std::string(kBatchTargetUnavailable));
  const policy::batch::TargetState& target = snapshot.targets[index];
  const bool current = !observation.recovered &&
                       (snapshot.phase == Phase::ready || snapshot.phase == Phase::running) &&
                       !target.report && !target.launch_forbidden &&
                       held->replay.state.plan.targets[index].stage == snapshot.stage;
  if (!current) return fail(std::string(kBatchTargetNotCurrent));
  return {};
}

Result<void> begin_batch_grant(const BatchTargetHandle& handle, std::string request_id,
                               std::string request_digest, std::uint64_t now) {
  return with_controller(handle, now, [&](BatchController& controller, std::uint64_t at) {
    // The strings are moved inside the callback, which the helper runs at most once and not at all
    // when the lock cannot be had.
    return append_batch_journal_action(
        controller,
        action::BeginGrant{handle.index, std::move(request_id), std::move(request_digest)}, at);
  });
}

// The replay rules accept a claim only when it repeats the pending request, so begin_batch_grant
// has to come first for this target.
Result<void> claim_batch_grant(const BatchTargetHandle& handle, const policy::VerifiedGrant& grant,
                               std::uint64_t now) {
  return with_controller(handle, now, [&](BatchController& controller, std::uint64_t at) {
    return append_batch_claim(controller, handle.index, grant, at);
  });
}

Result<void> record_batch_target_consumption(const BatchTargetHandle& handle,
                                             const policy::VerifiedConsumption& consumption,
                                             std::uint64_t now) {
  return with_controller(handle, now, [&](BatchController& controller, std::uint64_t at) {
    return append_batch_journal_action(
        controller, action::Consumed{handle.index, policy::batch_consumption_facts(consumption)},
        at);
  });
}

// Appends nothing and does not look at phase, stage or report, so a reference can be had for a
// paused run too; check_batch_target_current answers whether dispatch is allowed.
Result<terminal_batch::BatchReference> check_batch_target_available(
    const BatchTargetHandle& handle) {
  auto held = TRY(lock_batch_controller(*handle.controller));
  const BatchController& controller = *held;
  const policy::BatchState& state = controller.replay.state;
  if (handle.index >= state.plan.targets.size()) return fail(std::string(kBatchTargetUnavailable));
  return terminal_batch::BatchReference{state.plan.batch_id, controller.binding.review_digest,
                                        state.plan_digest,
                                        state.plan.targets[handle.index].target_id};
}

}  // namespace tessaline::terminal_batch_controller
