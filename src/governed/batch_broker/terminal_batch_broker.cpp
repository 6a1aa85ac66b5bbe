#include "src/governed/batch_broker/terminal_batch_broker.h"

#include <algorithm>
#include <utility>

#include "src/governed/batch_controller/observation.h"

namespace tessaline::terminal_batch_broker {
namespace {

namespace controller_ops = terminal_batch_controller;
using policy::batch::Phase;
using terminal_batch_controller::BatchController;

bool continuing(Phase phase) {
  return phase == Phase::ready || phase == Phase::running || phase == Phase::paused;
}

bool phase_stopped(const BatchController& controller) {
  return controller_ops::observe_batch_journal(controller).snapshot.phase == Phase::stopped;
}

void stop_job(BatchJob& job) {
  job.stop.exchange(true);
  cancel_batch_children(job);
}

// The worker's outcome under the journal's name for it.
policy::batch::Outcome batch_outcome(terminal_command_journal::Outcome outcome) {
  using In = terminal_command_journal::Outcome;
  using Out = policy::batch::Outcome;
  switch (outcome) {
    case In::succeeded:
      return Out::succeeded;
    case In::failed:
      return Out::failed;
    case In::timed_out:
      return Out::timed_out;
    case In::cancelled:
      return Out::cancelled;
    case In::unknown:
      return Out::unknown;
  }
  return Out::unknown;
}

Result<std::shared_ptr<BatchJob>> find_in(
    const std::unordered_map<std::string, std::shared_ptr<BatchJob>>& jobs, std::string_view key) {
  const auto found = jobs.find(std::string(key));
  if (found == jobs.end()) return std::shared_ptr<BatchJob>();
  return found->second;
}

// With the map full, gives up the first finished job (the map's iteration
// order decides which); at most one.
void evict_one_finished(std::unordered_map<std::string, std::shared_ptr<BatchJob>>& jobs) {
  for (auto at = jobs.begin(); at != jobs.end(); ++at) {
    if (at->second->finished.load()) {
      jobs.erase(at);
      return;
    }
  }
}

}  // namespace

Result<std::shared_ptr<BatchJob>> find_batch_job(Broker& broker, std::string_view key) {
  auto jobs = broker.jobs.lock();
  if (!jobs) return fail(std::string(kBatchBrokerUnavailable));
  return find_in(**jobs, key);
}

Result<std::shared_ptr<BatchJob>> register_batch_cancellation(Broker& broker,
                                                              std::string_view key) {
  auto registry = broker.cancellations.lock();
  if (!registry) return fail(std::string(kCancellationRegistryUnavailable));
  std::set<std::string>& keys = **registry;
  if (!keys.contains(std::string(key))) {
    if (keys.size() >= kMaxBatchCancellations) return fail(std::string(kCancellationRegistryFull));
    keys.emplace(key);
  }
  // The registry stays held, so no launch of this key can slip in between.
  return find_batch_job(broker, key);
}

Result<std::shared_ptr<BatchJob>> launch_batch_job(
    Broker& broker, std::string_view key, terminal_batch_controller::BatchController controller) {
  auto registry = broker.cancellations.lock();
  if (!registry) return fail(std::string(kCancellationRegistryUnavailable));
  auto jobs = broker.jobs.lock();
  if (!jobs) return fail(std::string(kBatchBrokerUnavailable));
  const std::string owned_key(key);
  if (broker.closing.load() || (*jobs)->contains(owned_key) || (*registry)->contains(owned_key))
    return fail(std::string(kBatchAlreadyLaunched));
  if ((*jobs)->size() >= kMaxBatchJobs) evict_one_finished(**jobs);
  if ((*jobs)->size() >= kMaxBatchJobs) return fail(std::string(kBatchBrokerFull));
  auto job = std::make_shared<BatchJob>(std::move(controller));
  (*jobs)->emplace(owned_key, job);
  return job;
}

void close_batch_broker(Broker& broker) {
  broker.closing.exchange(true);
  auto jobs = broker.jobs.lock();
  if (!jobs) return;
  for (auto& [key, job] : **jobs) {
    job->stop.exchange(true);
    cancel_batch_children(*job);
  }
}

void cancel_batch_children(BatchJob& job) {
  auto children = job.children.lock();
  if (!children) return;
  for (auto& [index, cancelled] : **children) cancelled->exchange(true);
}

Result<void> refresh_batch_job(BatchJob& job, std::uint64_t now, bool may_continue) {
  auto held = TRY(lock_batch_controller(*job.controller));
  BatchController& controller = *held;
  now = action_time(controller, now);
  TRY(controller_ops::observe_batch_deadlines(controller, now));
  if (!may_continue || job.stop.load()) {
    // Cancelled once: a stopped run's journal takes its cancel again, with
    // an observation, and the passes that wait for its targets in flight
    // would fill the journal until their finishes could not be recorded.
    // A refused cancel changes nothing.
    if (continuing(controller_ops::observe_batch_journal(controller).snapshot.phase))
      (void)controller_ops::append_batch_journal_action(
          controller, terminal_batch_controller::action::Cancel{}, now);
    stop_job(job);
  }
  if (phase_stopped(controller)) cancel_batch_children(job);
  return {};
}

Result<BatchTargetHandle> register_batch_child(BatchJob& job, std::uint64_t index, Flag child,
                                               std::uint64_t now) {
  TRY(check_batch_target_current(*job.controller, index, now));
  auto children = job.children.lock();
  if (!children) return fail(std::string(kBatchChildRegistryUnavailable));
  if (job.stop.load() || (*children)->contains(index)) {
    child->exchange(true);
    return fail(std::string(kBatchLaunchRepeated));
  }
  (*children)->emplace(index, std::move(child));
  return BatchTargetHandle{job.controller, index};
}

void release_batch_target(BatchJob& job, std::uint64_t index, std::uint64_t now) {
  if (auto held = lock_batch_controller(*job.controller)) {
    BatchController& controller = **held;
    now = action_time(controller, now);
    const terminal_batch::BatchObservation observation =
        controller_ops::observe_batch_journal(controller);
    const auto& targets = observation.snapshot.targets;
    const bool known = index < targets.size();
    const bool begun = known && controller.replay.pending[index].has_value();
    const bool bound = known && targets[index].grant_id.has_value();
    const bool outstanding = known && observation.grant_request_pending[index];
    if (observation.snapshot.phase == Phase::paused && !job.stop.load() && !outstanding && !bound) {
      // Nothing of the target is on record: it goes back to the run.
      if (auto children = job.children.lock()) (*children)->erase(index);
      return;
    }
    using namespace terminal_batch_controller::action;
    const terminal_batch_controller::Action given_back =
        begun || bound ? terminal_batch_controller::Action{Uncertain{index}}
                       : terminal_batch_controller::Action{AuthorityDenied{index}};
    (void)controller_ops::append_batch_journal_action(controller, given_back, now);
  }
  stop_job(job);
}

void finish_batch_target(BatchJob& job, std::uint64_t index, std::string grant_id,
                         const std::optional<terminal_command_broker::CommandWorkerReport>& report,
                         std::uint64_t now) {
  auto held = lock_batch_controller(*job.controller);
  if (!held) {
    stop_job(job);
    return;
  }
  BatchController& controller = **held;
  now = action_time(controller, now);
  const auto& plan_targets = controller.replay.state.plan.targets;
  using namespace terminal_batch_controller::action;
  bool recorded = false;
  if (index < plan_targets.size()) {
    policy::batch::TargetReport finished{plan_targets[index].target_id, std::move(grant_id),
                                         policy::batch::Outcome::unknown, std::nullopt,
                                         std::nullopt};
    if (report) {
      finished.outcome = batch_outcome(report->outcome);
      finished.exit_code = report->exit_code;
      finished.output_digest = report->output_digest;
    }
    recorded =
        controller_ops::append_batch_journal_action(controller, Finish{std::move(finished)}, now)
            .has_value();
  }
  if (!recorded) {
    (void)controller_ops::append_batch_journal_action(controller, Uncertain{index}, now);
    stop_job(job);
  }
  if (phase_stopped(controller)) cancel_batch_children(job);
}

void interrupt_batch_run(BatchJob& job, const Clock& clock) {
  stop_job(job);
  if (auto held = lock_batch_controller(*job.controller)) {
    BatchController& controller = **held;
    const policy::batch::Snapshot snapshot =
        controller_ops::observe_batch_journal(controller).snapshot;
    const auto& plan_targets = controller.replay.state.plan.targets;
    if (continuing(snapshot.phase)) {
      for (std::size_t i = 0; i < plan_targets.size(); ++i) {
        if (plan_targets[i].stage != snapshot.stage || snapshot.targets[i].report) continue;
        if (const auto now = current_unix_time(clock)) {
          (void)controller_ops::append_batch_journal_action(
              controller, terminal_batch_controller::action::Uncertain{i},
              action_time(controller, *now));
        }
        break;
      }
    }
  }
  job.finished.exchange(true);
}

}  // namespace tessaline::terminal_batch_broker
