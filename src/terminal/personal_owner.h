// PersonalAiOwner: the per-terminal personal assistant's owner: the current
// cancel token, the owner generation and the selected terminal.
//
// This is the part the shutdown paths reset; the personal assistant fills in
// the rest. Thread-safe: all fields are behind the owner lock (a leaf lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/poisonable_mutex.h"

namespace tessaline::terminal::personal_owner {

struct CancelToken {
  std::atomic<bool> cancelled{false};
};

struct PersonalAiOwnerState {
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  std::uint64_t generation = 0;
  std::optional<std::string> selected_terminal;
};

struct PersonalAiOwner {
  PoisonableMutex<PersonalAiOwnerState> state;
};

// Cancels the running analysis, installs a fresh token, advances the
// generation and clears the selection (nothing when the lock is poisoned).
inline void reset_personal_ai_owner(PersonalAiOwner& owner) {
  auto state = owner.state.lock();
  if (!state) return;
  (*state)->cancel->cancelled.store(true);
  (*state)->cancel = std::make_shared<CancelToken>();
  ++(*state)->generation;
  (*state)->selected_terminal.reset();
}

}  // namespace tessaline::terminal::personal_owner
