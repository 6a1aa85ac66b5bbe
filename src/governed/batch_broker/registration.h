// Registrations of a batch run's dispatched targets in its job's child
// registry: a registration names its target index in the registry and
// shares that target's cancel flag; releasing it (when its owner drops it)
// raises the flag and takes the index out of the registry, so the registry
// keeps no child whose registration is gone.
//
// Thread-safety: a Registration is owned by one thread at a time (move
// only); releases may run on any thread. The registry is the job's
// `children` behind its own poisonable lock (held only for the removal);
// the flag is raised outside it. The registry must outlive its
// registrations: the execution command holds both through its shared job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "src/governed/batch_broker/terminal_batch_broker.h"

namespace tessaline::terminal_batch_broker {

class Registration {
 public:
  Registration(std::uint64_t index, ChildRegistry& registry, Flag flag)
      : index_(index), registry_(&registry), flag_(std::move(flag)) {}
  Registration(Registration&& other) noexcept
      : index_(other.index_),
        registry_(std::exchange(other.registry_, nullptr)),
        flag_(std::move(other.flag_)) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  std::uint64_t index() const noexcept { return index_; }

 private:
  // Raises the flag, then removes the index unless the registry's lock is
  // poisoned (then the map stays as it is). Never fails.
  void release() noexcept;

  std::uint64_t index_;
  ChildRegistry* registry_;  // null once released or moved from
  Flag flag_;
};

// The executing run's children: (target index, registration) pairs.
using Children = std::vector<std::pair<std::uint64_t, Registration>>;

// Removes every pair with `index`, keeping the others in their order, and
// releases each removed registration; no such pair leaves the list
// unchanged.
void remove_batch_child(Children& children, std::uint64_t index);

}  // namespace tessaline::terminal_batch_broker
