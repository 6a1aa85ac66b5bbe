/*
 * Carries each target from selection through grant, consumption, dispatch boundary and start to
 * its report, whose output digest decides whether the target passes its gate. Once every target of
 * the current stage has passed, the next stage opens. Every stop goes through one helper that
 * keeps the first reason and bars granted but undispatched targets from launching. Because the
 * clock moves before an operation's own checks, a call that returns a reason code may still have
 * advanced the time and stopped the batch.
 */
#include "terminal-policy/src/batch_state.h"

#include <algorithm>

#include "common/uuid.h"
#include "terminal-policy/src/batch_plan.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::policy {

namespace {

using batch::Outcome;
using batch::Phase;
using batch::StopReason;
using batch::TargetState;

// Every time the state keeps stays below 2^53, so it has canonical bytes.
constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;

// A target occupies a concurrency slot from its grant until its report. An elapsed deadline alone
// does not free the slot.
bool in_flight(const TargetState& target) {
  return target.grant_id && !target.report;
}

// True when the current phase is one of those listed.
bool phase_is(const BatchState& state, std::initializer_list<Phase> phases) {
  return std::find(phases.begin(), phases.end(), state.phase) != phases.end();
}

// No target that holds a grant but has not reached its dispatch boundary
// may ever launch after this.
void hold(BatchState& state) {
  for (TargetState& target : state.targets)
    if (target.grant_id && !target.dispatch_boundary_at) target.launch_forbidden = true;
}

// Later stops return before touching anything, so the first reason, target and time survive.
// Nothing moves the phase out of stopped: no target is selected in it, pause and resume refuse it,
// and stage completion returns early once a stop is set.
void stop_batch_with(BatchState& state, StopReason reason, std::optional<std::uint64_t> target) {
  if (state.stop) return;
  state.stop = batch::Stop{state.stage, target, reason, state.clock};
  state.phase = Phase::stopped;
  hold(state);
}

// Lists, in plan order, the targets of the current stage that may receive a grant now. A paused,
// stopped or complete batch gives an empty list.
std::vector<std::size_t> dispatch_selection(const BatchState& state) {
  std::vector<std::size_t> selection;
  if (!phase_is(state, {Phase::ready, Phase::running})) return selection;
  const auto flying = static_cast<std::size_t>(
      std::count_if(state.targets.begin(), state.targets.end(), in_flight));
  // The comparison keeps the unsigned subtraction from wrapping. With concurrency 2 and one target
  // in flight the budget is 1; with two in flight it is 0.
  std::size_t budget = state.plan.concurrency > flying ? state.plan.concurrency - flying : 0;
  for (std::size_t i = 0; i < state.targets.size() && budget > 0; ++i) {
    // A target that has ever held a grant is not selected again, whatever its outcome, so there is
    // no retry within a batch.
    if (state.plan.targets[i].stage == state.stage && !state.targets[i].grant_id) {
      selection.push_back(i);
      --budget;
    }
  }
  return selection;
}

// The member pointer lets one search serve both grant and consumption identifiers. An unset
// optional never equals the value, so targets that have not got that far do not match.
bool holds_elsewhere(const BatchState& state, std::size_t index,
                     std::optional<std::string> TargetState::*member, std::string_view value) {
  for (std::size_t i = 0; i < state.targets.size(); ++i)
    if (i != index && state.targets[i].*member == value) return true;
  return false;
}

// Ties a grant to this batch, this plan and exactly this target. The index is not range-checked
// here, so the caller must pass one that came from the selection. Passing the target count to the
// duplicate search excludes no target, so a grant identifier already used anywhere in the batch is
// refused.
bool grant_fits(const BatchState& state, std::size_t index, const GrantBinding& grant,
                std::uint64_t clock) {
  const batch::Plan& plan = state.plan;
  const batch::Target& target = plan.targets[index];
  if (!grant.batch) return false;
  const BatchContext& context = *grant.batch;
  return context.batch_id == plan.batch_id && context.plan_digest == state.plan_digest &&
         context.review_digest == state.review_digest && context.target_id == target.target_id &&
         check_batch_context(context, clock, grant.expires_at) &&
         grant.tenant_id == plan.tenant_id && grant.workspace_id == plan.workspace_id &&
         grant.requester_id == plan.requester_id && grant.device_id == plan.device_id &&
         grant.session_id == target.session_id && grant.proposal_id == target.proposal_id &&
         grant.revision == target.revision && grant.review_digest == target.review_digest &&
         grant.command_digest == target.command_digest && grant.binding_id == target.binding_id &&
         grant.accepted_revision_id == target.accepted_revision_id &&
         grant.target_generation == target.target_generation && grant.expires_at > clock &&
         grant.expires_at < kTimeLimit && uuid::is_canonical_uuid(grant.grant_id) &&
         is_hex_digest_64(grant.grant_digest) &&
         !holds_elsewhere(state, state.targets.size(), &TargetState::grant_id, grant.grant_id);
}

// The batch context must equal the one stored when the grant was bound, so a consumption cannot
// precede its grant. The duplicate search skips this target's own entry, which lets a repeated
// consumption reach the replay check in the caller.
bool consumption_fits(const BatchState& state, std::size_t index,
                      const ConsumptionBinding& consumption, std::uint64_t clock) {
  if (index >= state.targets.size()) return false;
  const batch::Plan& plan = state.plan;
  const TargetState& target = state.targets[index];
  const std::optional<BatchContext>& context = state.batch_contexts[index];
  // The deadline is tested against the clock before the subtraction, so the unsigned difference
  // cannot wrap. A replay must pass these tests too: with a dispatch deadline of 105, the same
  // consumption sent again at clock 105 is refused as a binding error.
  return consumption.batch && context && *consumption.batch == *context &&
         consumption.tenant_id == plan.tenant_id && consumption.workspace_id == plan.workspace_id &&
         consumption.requester_id == plan.requester_id && consumption.device_id == plan.device_id &&
         target.grant_id == consumption.grant_id &&
         target.grant_digest == consumption.grant_digest &&
         consumption.command_digest == plan.targets[index].command_digest &&
         uuid::is_canonical_uuid(consumption.consumption_id) &&
         is_hex_digest_64(consumption.digest) && consumption.dispatch_deadline > clock &&
         consumption.dispatch_deadline < kTimeLimit &&
         consumption.dispatch_deadline - clock <= kMaxDispatchWindowSeconds &&
         target.grant_expires_at && *target.grant_expires_at >= consumption.dispatch_deadline &&
         !target.report &&
         !holds_elsewhere(state, index, &TargetState::consumption_id, consumption.consumption_id);
}

// A failure may be reported for a granted target that never started, for instance when its process
// could not be spawned. A success needs the whole trail: consumption, dispatch boundary, start,
// exit code 0 and an output digest.
bool report_fits(const TargetState& target, const batch::TargetReport& report) {
  if (target.grant_id != report.grant_id) return false;
  if (report.output_digest && !is_hex_digest_64(*report.output_digest)) return false;
  if (report.outcome != Outcome::succeeded) return true;
  return report.output_digest && report.exit_code == 0 && target.started_at &&
         target.dispatch_boundary_at && target.consumption_id;
}

// Gives the stop reason for every report that is not an on-time success, including failures that
// arrive in time. A success reaches this point after its target or stage deadline; the clock
// advance has then already stopped the batch for the timeout, so the divergence returned here does
// not replace that stop.
std::optional<StopReason> late_stop_reason(Outcome outcome) {
  switch (outcome) {
    case Outcome::succeeded:
      return StopReason::divergence;
    case Outcome::failed:
    case Outcome::spawn_failed:
      return StopReason::failed;
    case Outcome::timed_out:
      return StopReason::target_timeout;
    case Outcome::cancelled:
      return StopReason::cancelled;
    case Outcome::unknown:
      return StopReason::uncertain;
  }
  return StopReason::uncertain;
}

// Opens the next stage once every target of the current one has passed, counting those not yet
// granted. With two targets in stage 1, the first pass changes nothing and the second moves the
// batch to stage 2.
void complete_stage_if_passed(BatchState& state) {
  if (state.stop || state.stage > 2) return;
  for (std::size_t i = 0; i < state.targets.size(); ++i)
    if (state.plan.targets[i].stage == state.stage && !state.targets[i].gate_passed) return;
  ++state.stage;
  // Clearing the deadline lets the first grant of the next stage start a new one.
  state.stage_deadline.reset();
  // Reports still arrive while the batch is paused. Finishing the last stage then completes the
  // batch, but finishing an earlier one leaves it paused, so the next stage waits for a resume.
  if (state.stage == 3)
    state.phase = Phase::complete;
  else if (state.phase != Phase::paused)
    state.phase = Phase::ready;
}

}  // namespace

// Validating the plan before sizing the vectors gives each plan target one state entry and one
// context slot at the same index, which the rest of the code relies on.
Result<BatchState> create_batch_state(batch::Plan plan, std::string_view review_digest,
                                      std::uint64_t clock) {
  if (clock >= kTimeLimit) return reason_code("batch_clock");
  if (!is_hex_digest_64(review_digest)) return reason_code("batch_review_digest");
  TRY(validate_batch_plan(plan));
  std::optional<std::string> plan_digest = digest_plan(plan);
  if (!plan_digest) return reason_code("batch_plan_encoding");
  BatchState state;
  // Taken before the plan is moved into the state, since the moved-from plan's target list can no
  // longer be counted on.
  const std::size_t count = plan.targets.size();
  state.plan = std::move(plan);
  state.plan_digest = std::move(*plan_digest);
  state.review_digest = review_digest;
  state.batch_contexts.resize(count);
  state.targets.resize(count);
  state.clock = clock;
  return state;
}

// An equal clock is accepted, so several operations may share one second; an earlier one is
// refused and leaves the state unchanged.
Result<void> advance_batch_clock(BatchState& state, std::uint64_t clock) {
  if (clock >= kTimeLimit || clock < state.clock) return reason_code("batch_clock");
  state.clock = clock;
  // The stage is checked before the targets, so it wins when both expire together. With both
  // timeouts at 30 and a grant at 100, both deadlines are 130; at 130 the stop is a stage timeout
  // that names no target, and the loop below still marks the target's outcome unknown.
  if (phase_is(state, {Phase::ready, Phase::running, Phase::paused}) && state.stage_deadline &&
      clock >= *state.stage_deadline)
    stop_batch_with(state, StopReason::stage_timeout, std::nullopt);
  for (std::size_t i = 0; i < state.targets.size(); ++i) {
    TargetState& target = state.targets[i];
    // This runs in a stopped batch too, so targets still in flight go on expiring. An expired
    // target without a report is visited again on each call, with the same result.
    if (target.report || !target.deadline || clock < *target.deadline) continue;
    target.deadline_elapsed = true;
    target.outcome = Outcome::unknown;
    stop_batch_with(state, StopReason::target_timeout, i);
  }
  return {};
}

// Reserves nothing: two calls without a bind between them can return the same targets.
Result<std::vector<std::size_t>> select_dispatchable_batch_targets(BatchState& state,
                                                                   std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  return dispatch_selection(state);
}

Result<batch::Snapshot> bind_batch_target_grant(BatchState& state, std::size_t index,
                                                GrantBinding grant, std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  const std::vector<std::size_t> selection = dispatch_selection(state);
  // The selection is worked out afresh, and just its first entry may be bound. Grants therefore
  // follow plan order, one per call, even when two targets are dispatchable.
  if (selection.empty() || selection.front() != index) return reason_code("batch_target_not_ready");
  if (!grant_fits(state, index, grant, clock)) return reason_code("batch_grant_binding");
  // Checked before any field is written, so a deadline at or beyond the time limit leaves the
  // target unbound.
  if (clock + state.plan.target_timeout_seconds >= kTimeLimit ||
      clock + state.plan.stage_timeout_seconds >= kTimeLimit)
    return reason_code("batch_clock");
  TargetState& target = state.targets[index];
  state.batch_contexts[index] = std::move(grant.batch);
  target.grant_id = std::move(grant.grant_id);
  target.grant_digest = std::move(grant.grant_digest);
  target.grant_expires_at = grant.expires_at;
  target.claimed_at = clock;
  target.deadline = clock + state.plan.target_timeout_seconds;
  // The first grant of a stage sets the deadline that its later grants share. With a stage timeout
  // of 120 and a target timeout of 30, grants at 1000 and 1050 both have stage deadline 1120,
  // while their own deadlines are 1030 and 1080.
  if (!state.stage_deadline) state.stage_deadline = clock + state.plan.stage_timeout_seconds;
  target.stage_deadline = state.stage_deadline;
  state.phase = Phase::running;
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> record_batch_consumption(BatchState& state, std::size_t index,
                                                 ConsumptionBinding consumption,
                                                 std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  // The phase is not checked, so a consumption can still be recorded after a pause or stop.
  // Recording it does not permit a launch; the dispatch step decides that.
  if (!consumption_fits(state, index, consumption, clock))
    return reason_code("batch_consumption_binding");
  TargetState& target = state.targets[index];
  if (target.consumption_id) {
    // The same consumption again is a replayed event, not a conflict.
    if (target.consumption_id == consumption.consumption_id &&
        target.consumption_digest == consumption.digest &&
        target.dispatch_deadline == consumption.dispatch_deadline)
      return snapshot_batch_state(state);
    // A target keeps its first consumption; another identifier, digest or deadline for it is a
    // conflict.
    return reason_code("batch_consumption_conflict");
  }
  target.consumption_id = std::move(consumption.consumption_id);
  target.consumption_digest = std::move(consumption.digest);
  target.dispatch_deadline = consumption.dispatch_deadline;
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> record_batch_dispatch(BatchState& state, std::size_t index,
                                              std::string_view grant_id, std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (index >= state.targets.size() || state.targets[index].grant_id != grant_id ||
      state.targets[index].report)
    return reason_code("batch_dispatch_binding");
  TargetState& target = state.targets[index];
  // A repeated dispatch is answered before the denial checks, so it succeeds even after a stop and
  // keeps the first boundary time.
  if (target.dispatch_boundary_at) return snapshot_batch_state(state);
  // Launching needs a running batch and a recorded consumption whose deadline is still ahead; a
  // clock equal to that deadline is too late. The launch ban outlasts a resume, so a target caught
  // by a pause stays barred although the phase is running again.
  if (state.phase != Phase::running || target.launch_forbidden || target.deadline_elapsed ||
      !target.consumption_id || !target.dispatch_deadline || clock >= *target.dispatch_deadline)
    return reason_code("batch_dispatch_denied");
  target.dispatch_boundary_at = clock;
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> record_batch_target_started(BatchState& state, std::size_t index,
                                                    std::string_view grant_id,
                                                    std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (index >= state.targets.size()) return reason_code("batch_target_binding");
  TargetState& target = state.targets[index];
  // The phase is not consulted: a target that crossed its dispatch boundary before a stop may
  // still report its start.
  if (target.grant_id != grant_id || target.report || !target.dispatch_boundary_at ||
      !target.consumption_id)
    return reason_code("batch_started_binding");
  // A repeat keeps the first start time.
  if (!target.started_at) target.started_at = clock;
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> record_batch_report(BatchState& state, batch::TargetReport report,
                                            std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  // Reports name their target by identifier. Plan validation made these unique, so the first match
  // is the sole one, and its position also indexes the state entries.
  const auto found = std::find_if(
      state.plan.targets.begin(), state.plan.targets.end(),
      [&](const batch::Target& target) { return target.target_id == report.target_id; });
  if (found == state.plan.targets.end()) return reason_code("batch_report_binding");
  const auto index = static_cast<std::size_t>(found - state.plan.targets.begin());
  TargetState& target = state.targets[index];
  if (!report_fits(target, report)) return reason_code("batch_report_binding");
  // An identical report is a replay and changes nothing more; a differing one cannot overwrite the
  // first.
  if (target.report) {
    if (*target.report == report) return snapshot_batch_state(state);
    return reason_code("batch_report_conflict");
  }
  // A report arriving exactly at the stage deadline is late.
  const bool on_time = report.outcome == Outcome::succeeded && !target.deadline_elapsed &&
                       target.stage_deadline && clock < *target.stage_deadline;
  std::optional<StopReason> reason;
  if (on_time) {
    // A command that succeeded with output other than the plan expects fails its gate and stops
    // the batch as a divergence.
    target.gate_passed = report.output_digest == found->expected_output_digest;
    if (!target.gate_passed) reason = StopReason::divergence;
  } else {
    target.gate_passed = false;
    reason = late_stop_reason(report.outcome);
  }
  // This replaces the unknown outcome set when the deadline passed, so a late report still shows
  // what happened although the gate stays closed.
  target.outcome = report.outcome;
  target.report = std::move(report);
  target.reported_at = clock;
  // If the batch has already stopped, the report is still stored, but neither this call nor the
  // stage check changes the stop or the stage.
  if (reason) stop_batch_with(state, *reason, index);
  complete_stage_if_passed(state);
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> record_batch_authority_denied(BatchState& state, std::size_t index,
                                                      std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (index >= state.targets.size()) return reason_code("batch_target_binding");
  // Applies to a target of the current stage that has no grant yet. In a complete batch the stage
  // is 3, which no target has, so the call is refused.
  if (state.plan.targets[index].stage != state.stage || state.targets[index].grant_id)
    return reason_code("batch_authority_binding");
  stop_batch_with(state, StopReason::authority_changed, index);
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> mark_batch_target_uncertain(BatchState& state, std::size_t index,
                                                    std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (index >= state.targets.size()) return reason_code("batch_target_binding");
  // Unlike the authority denial, this accepts a target that already holds a grant, as long as it
  // has no report. The stop alone records the uncertainty; the target's outcome is left as it was.
  if (state.plan.targets[index].stage != state.stage || state.targets[index].report)
    return reason_code("batch_uncertain_binding");
  stop_batch_with(state, StopReason::uncertain, index);
  return snapshot_batch_state(state);
}

// Deadlines keep running during a pause, so a paused batch can still time out. Granted targets
// that have not been dispatched lose their launch for good, while dispatched ones may still start
// and report.
Result<batch::Snapshot> pause_batch(BatchState& state, std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (phase_is(state, {Phase::stopped, Phase::complete})) return reason_code("batch_terminal");
  state.phase = Phase::paused;
  hold(state);
  return snapshot_batch_state(state);
}

Result<batch::Snapshot> resume_batch(BatchState& state, std::uint64_t clock) {
  // The phase is looked at before the clock, so a refused resume never
  // reports a clock fault.
  if (state.phase != Phase::paused) return reason_code("batch_not_paused");
  TRY(advance_batch_clock(state, clock));
  // The clock advance may just have stopped the batch. The phase is then left alone, and the
  // caller gets a snapshot of the stopped batch instead of a reason code.
  if (state.phase == Phase::paused)
    state.phase = std::any_of(state.targets.begin(), state.targets.end(), in_flight)
                      ? Phase::running
                      : Phase::ready;
  return snapshot_batch_state(state);
}

// Stopping a batch that has already stopped succeeds and returns the earlier stop unchanged. The
// stop names no target because it concerns the whole batch.
Result<batch::Snapshot> stop_batch(BatchState& state, std::uint64_t clock) {
  TRY(advance_batch_clock(state, clock));
  if (state.phase == Phase::complete) return reason_code("batch_terminal");
  stop_batch_with(state, StopReason::cancelled, std::nullopt);
  return snapshot_batch_state(state);
}

// Leaves out the plan, the review digest, the batch contexts, the current stage deadline and the
// clock, so a snapshot alone cannot rebuild the state.
batch::Snapshot snapshot_batch_state(const BatchState& state) {
  batch::Snapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.plan_digest = state.plan_digest;
  snapshot.stage = state.stage;
  snapshot.phase = state.phase;
  snapshot.stop = state.stop;
  snapshot.targets = state.targets;
  return snapshot;
}

// The values are matched to the binding's fields by position, so their order must follow its
// declaration; two swapped values of the same type would still compile. The grant digest comes
// from the verified wrapper, not from the grant itself.
GrantBinding batch_grant_facts(const VerifiedGrant& verified) {
  const command::Grant& grant = verified.grant;
  return {grant.batch,
          grant.tenant_id,
          grant.workspace_id,
          grant.requester_id,
          grant.device_id,
          grant.session_id,
          grant.grant_id,
          verified.grant_digest,
          grant.proposal_id,
          grant.revision,
          grant.review_digest,
          grant.command_digest,
          grant.target_binding_id,
          grant.accepted_revision_id,
          grant.target_generation,
          grant.expires_at};
}

// Also filled by position. The consumption's own digest comes from the verified wrapper, while the
// grant digest is the one the consumption carries, which is later compared with the digest stored
// at binding.
ConsumptionBinding batch_consumption_facts(const VerifiedConsumption& verified) {
  const command::Consumed& consumed = verified.consumed;
  return {consumed.batch,
          consumed.tenant_id,
          consumed.workspace_id,
          consumed.requester_id,
          consumed.device_id,
          consumed.grant_id,
          consumed.grant_digest,
          consumed.command_digest,
          consumed.consumption_id,
          verified.consumption_digest,
          consumed.dispatch_deadline};
}

}  // namespace tessaline::policy
