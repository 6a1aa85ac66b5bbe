// The command broker: the managed state that tracks the governed commands in
// flight (operation id to a shared cancel flag) and refuses new ones once
// the application is closing.
//
// This is the part the application core creates and closes; the execution
// path fills in the rest. Thread-safe: `active` is behind its poisonable lock,
// `closing` is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/poisonable_mutex.h"

namespace tessaline::terminal_command_broker {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct Broker {
  // Guards the active commands; a leaf lock.
  PoisonableMutex<std::unordered_map<std::string, CancelFlag>> active;
  std::atomic<bool> closing{false};
};

// From then on every registration fails; every active command is flagged
// cancelled (skipped when the lock is poisoned). Safe to call again.
inline void close_command_broker(Broker& broker) {
  broker.closing.exchange(true);
  if (auto active = broker.active.lock()) {
    for (auto& [id, cancelled] : **active) cancelled->store(true);
  }
}

}  // namespace tessaline::terminal_command_broker
