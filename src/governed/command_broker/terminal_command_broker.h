// The command broker: the managed state that tracks the governed commands in
// flight (operation id to a shared cancel flag), bounds them to 16 at once,
// refuses a second start of one operation while the first runs, and refuses
// new ones once the application is closing. The same module derives the
// operation id that keys the registry.
//
// The broker runs, times and stops nothing itself: cancellation is
// cooperative. Each execution holds an `ActiveCommand` guard whose flag the
// grant flow's liveness checks and the command's worker read without the
// lock; a cancellation, the shutdown and the guard's own release raise it.
//
// Thread-safe: `active` is behind its poisonable lock (a leaf lock, held
// only for the map's own work, never across a wait or any input or
// output); `closing` and every cancel flag are atomic. A poisoned map
// refuses registrations and cancellations ("Command broker unavailable.")
// and is never walked or changed again.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_command_broker {

// Created false, only ever raised, never reset; lives as long as its last
// holder.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxActiveCommands = 16;

struct Broker {
  // Guards the active commands; a leaf lock.
  PoisonableMutex<std::unordered_map<std::string, CancelFlag>> active;
  // Set once by close_command_broker before it takes the lock; read under
  // the lock by a registration, so a registration racing the shutdown is
  // either refused or flagged by the close's walk.
  std::atomic<bool> closing{false};
};

// One registered execution, owned by the task that runs it. Its release
// (on every way the execution ends) raises the flag first, so a worker that
// still holds it learns the command is over even while the lock is busy or
// broken, and then removes the entry unless the lock is poisoned. A moved-
// from guard releases nothing.
class ActiveCommand {
 public:
  ActiveCommand(ActiveCommand&& other) noexcept;
  ActiveCommand(const ActiveCommand&) = delete;
  ActiveCommand& operator=(const ActiveCommand&) = delete;
  ActiveCommand& operator=(ActiveCommand&&) = delete;
  ~ActiveCommand();

  const std::string& operation_id() const { return operation_id_; }
  const CancelFlag& cancel_flag() const { return cancel_; }
  // The lock-free reads of the liveness checks.
  bool cancelled() const { return cancel_->load(); }
  bool broker_closing() const { return broker_->closing.load(); }

 private:
  friend Result<ActiveCommand> register_active_command(Broker& broker, std::string operation_id);
  ActiveCommand(std::string operation_id, Broker& broker, CancelFlag cancel)
      : operation_id_(std::move(operation_id)), broker_(&broker), cancel_(std::move(cancel)) {}

  std::string operation_id_;
  Broker* broker_;  // not owned; null once moved from
  CancelFlag cancel_;
};

// Registers `operation_id` with a new cancel flag. Fails with "Command
// broker unavailable." (poisoned lock) or, alike for closing, 16 entries and
// a duplicate id, "Command already in progress or broker at capacity."; a
// refusal changes nothing.
[[nodiscard]] Result<ActiveCommand> register_active_command(Broker& broker,
                                                            std::string operation_id);

// Raises the flag of a registered command; the entry stays until its guard
// goes. "Command broker unavailable." or "No matching active command.".
[[nodiscard]] Result<void> cancel_active_command(Broker& broker, std::string_view operation_id);

// From then on every registration fails; every active command is flagged
// cancelled (the map is left alone when the lock is poisoned). Safe to call
// again.
void close_command_broker(Broker& broker);

// SHA-256 (lower-case hex) of the canonical [origin without its trailing
// "/", scope, user id, last element]; "Invalid command scope." when that
// array has no canonical text. Execution and cancellation of one selection
// from one origin, workspace and account meet on one key.
[[nodiscard]] Result<std::string> derive_command_operation_id(std::string_view origin,
                                                              const policy::Scope& scope,
                                                              std::string_view user_id,
                                                              std::string_view last_element);

}  // namespace tessaline::terminal_command_broker
