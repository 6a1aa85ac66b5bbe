/*
 * Tracks batch runs and cancelled keys in two locked registries that together decide whether a key
 * may start. Launching and cancelling both take the cancellation registry before the job map, so
 * they cannot deadlock with each other: a cancel after a launch gets the job back, and a launch
 * after a cancel is refused. Registering a cancellation does not itself stop the job it returns.
 */
#include "src/terminal_batch_broker.h"

#include <utility>

namespace tessaline::terminal_batch_broker {
namespace {

Result<std::shared_ptr<BatchJob>> find_in(
    const std::unordered_map<std::string, std::shared_ptr<BatchJob>>& jobs, std::string_view key) {
  const auto found = jobs.find(std::string(key));
  // A missing key is a success holding a null pointer, so callers must test the pointer as well as
  // the result.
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

Result<ControllerLock::Guard> lock_batch_controller(ControllerLock& controller) {
  auto held = controller.lock();
  if (!held) return fail(std::string(kBatchObservationUnavailable));
  return std::move(*held);
}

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
    // Only a new key meets this limit; with 256 held, repeating one still succeeds.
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
  // `closing` is read with the job map held: a launch that still sees false inserts its job before
  // the close can take the map, so the close reaches that job too.
  if (broker.closing.load() || (*jobs)->contains(owned_key) || (*registry)->contains(owned_key))
    return fail(std::string(kBatchAlreadyLaunched));
  if ((*jobs)->size() >= kMaxBatchJobs) evict_one_finished(**jobs);
  // Measured again because the eviction may have found no finished job: 15 left lets the launch go
  // on, 16 refuses it.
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

Result<terminal_batch::BatchReference> check_batch_target_available(
    const BatchTargetHandle& handle) {
  // The guard must live until the return, since `state` refers into the locked controller.
  auto held = TRY(lock_batch_controller(*handle.controller));
  const terminal_batch_controller::BatchController& controller = *held;
  const policy::BatchState& state = controller.replay.state;
  // Indexes start at zero, so a plan of 3 targets accepts 0 to 2; this must precede the indexing
  // below.
  if (handle.index >= state.plan.targets.size()) return fail(std::string(kBatchTargetUnavailable));
  return terminal_batch::BatchReference{state.plan.batch_id, controller.binding.review_digest,
                                        state.plan_digest,
                                        state.plan.targets[handle.index].target_id};
}

}  // namespace tessaline::terminal_batch_broker
