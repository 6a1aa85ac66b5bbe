// The batch broker: the managed state of the batch jobs of the process (a
// job map and a cancellation registry, each under its own lock) and the
// closing flag that stops new native jobs.
//
// This is the part the application core creates and closes; batch execution
// fills in the jobs. Thread-safe: each map is behind its poisonable lock
// (jobs before cancellations when both are held), `closing` is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/poisonable_mutex.h"

namespace tessaline::terminal_batch_broker {

struct Job {
  std::atomic<bool> stopped{false};
  std::vector<std::shared_ptr<std::atomic<bool>>> children_cancelled;
};

struct Broker {
  PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<Job>>> jobs;
  PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>>
      cancellations;
  std::atomic<bool> closing{false};
};

// From then on no native job launches; every job is flagged stopped and its
// children cancelled (skipped when the job lock is poisoned). Safe to call again.
inline void close_batch_broker(Broker& broker) {
  broker.closing.exchange(true);
  if (auto jobs = broker.jobs.lock()) {
    for (auto& [id, job] : **jobs) {
      job->stopped.store(true);
      for (auto& child : job->children_cancelled) child->store(true);
    }
  }
}

}  // namespace tessaline::terminal_batch_broker
