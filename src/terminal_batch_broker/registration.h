// Registrations of running batch work in the batch broker's registry: a
// registration names its key in the registry and shares a stop flag with
// the work; releasing it (when its owner drops it) raises the flag and
// takes the keyed entry out of the registry, so the registry keeps no entry
// whose registration is gone.
//
// Thread-safety: a Registration is owned by one thread at a time (move
// only); releases may run on any thread. The registry is the broker's
// `cancellations` map behind its own poisonable lock (a leaf lock, held only
// for the removal); the flag is raised outside it. The registry must
// outlive its registrations (the broker is a managed state object that
// lives until the process ends).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/terminal_batch_broker.h"

namespace tessaline::terminal_batch_broker {

using Flag = std::shared_ptr<std::atomic<bool>>;
using Registry = PoisonableMutex<std::unordered_map<std::string, Flag>>;

class Registration {
 public:
  Registration(std::string key, Registry& registry, Flag flag)
      : key_(std::move(key)), registry_(&registry), flag_(std::move(flag)) {}
  Registration(Registration&& other) noexcept
      : key_(std::move(other.key_)),
        registry_(std::exchange(other.registry_, nullptr)),
        flag_(std::move(other.flag_)) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  const std::string& key() const noexcept { return key_; }

 private:
  // Raises the flag, then removes the keyed entry unless the registry's
  // lock is poisoned (then the map stays as it is). Never fails.
  void release() noexcept;

  std::string key_;
  Registry* registry_;  // null once released or moved from
  Flag flag_;
};

// The executing job's children: (child identifier, registration) pairs.
using Children = std::vector<std::pair<std::string, Registration>>;

// Removes every pair with `child_id`, keeping the others in their order,
// and releases each removed registration; no such pair leaves the list
// unchanged.
void remove_batch_child(Children& children, std::string_view child_id);

}  // namespace tessaline::terminal_batch_broker
