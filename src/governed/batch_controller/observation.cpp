/*
 * Turns a controller into the observation and status shown to callers, leaving the controller
 * itself unchanged. build_batch_status wraps observe_batch_journal, which takes one snapshot of
 * the replayed state and, for a read-only controller, passes the reply's copy through
 * settle_unfinished. Those adjustments live only in the reply, and no journal event records them.
 */
#include "src/governed/batch_controller/observation.h"

namespace tessaline::terminal_batch_controller {
namespace {

using policy::batch::Phase;

// The snapshot of a run that will never be continued.
void settle_unfinished(policy::batch::Snapshot& snapshot,
                       const std::vector<std::optional<PendingGrantRequest>>& pending,
                       std::uint64_t last_at) {
  if (snapshot.phase == Phase::complete) return;
  snapshot.phase = Phase::stopped;
  // A stop already in the snapshot keeps its own reason and time.
  if (!snapshot.stop)
    snapshot.stop = policy::batch::Stop{snapshot.stage, std::nullopt,
                                        policy::batch::StopReason::uncertain, last_at};
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    policy::batch::TargetState& target = snapshot.targets[i];
    // The bound check treats a target beyond the end of the pending list as having no request.
    const bool begun = i < pending.size() && pending[i].has_value();
    // With one target reported, one holding a grant and one untouched, only the second becomes
    // unknown here, while all three are barred from launch below.
    if (!target.report && (target.grant_id || begun))
      target.outcome = policy::batch::Outcome::unknown;
    target.launch_forbidden = true;
  }
}

}  // namespace

terminal_batch::BatchObservation observe_batch_journal(const BatchController& controller) {
  terminal_batch::BatchObservation observation;
  const policy::batch::Snapshot snapshot = policy::snapshot_batch_state(controller.replay.state);
  const auto& events = controller.journal.events;
  // An empty journal gives 0 for both the time and the sequence.
  const std::uint64_t last_at = events.empty() ? 0 : events.back().data.at;
  observation.state_sequence = events.empty() ? 0 : events.back().data.sequence;
  observation.recovered = !controller.writable;
  // Mapped against the snapshot as replayed, before settle_unfinished alters the reply's copy.
  observation.grant_request_pending =
      map_batch_controller_entries(controller.replay.pending, snapshot);
  observation.snapshot = snapshot;
  if (controller.writable) {
    const Phase phase = snapshot.phase;
    observation.continuation_available =
        phase == Phase::ready || phase == Phase::running || phase == Phase::paused;
  } else {
    settle_unfinished(observation.snapshot, controller.replay.pending, last_at);
  }
  return observation;
}

terminal_batch::BatchStatus build_batch_status(const BatchController& controller) {
  const policy::batch::Plan& plan = controller.replay.state.plan;
  return terminal_batch::BatchStatus{1,
                                     plan.tenant_id,
                                     plan.workspace_id,
                                     plan.requester_id,
                                     plan.device_id,
                                     plan.batch_id,
                                     controller.binding.review_digest,
                                     plan,
                                     observe_batch_journal(controller)};
}

}  // namespace tessaline::terminal_batch_controller
