/*
 * Keeps a shared map of running commands and derives the digest used as their key.
 * register_active_command stores a flag in the map and gives the same flag to the guard it
 * returns, so a cancel or a close that finds the entry reaches the running command directly. The
 * guard's destructor takes the entry out again, which frees both the id and its place.
 */
#include "src/governed/command_broker/terminal_command_broker.h"

#include <utility>

#include "src/records/canonical_bytes.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_command_broker {
namespace {

constexpr std::string_view kUnavailable = "Command broker unavailable.";
constexpr std::string_view kRefused = "Command already in progress or broker at capacity.";

}  // namespace

// Taking broker_ away disarms the source: its destructor returns at the null test and so never
// touches cancel_, which the move left empty.
ActiveCommand::ActiveCommand(ActiveCommand&& other) noexcept
    : operation_id_(std::move(other.operation_id_)),
      broker_(std::exchange(other.broker_, nullptr)),
      cancel_(std::move(other.cancel_)) {}

ActiveCommand::~ActiveCommand() {
  if (broker_ == nullptr) return;
  cancel_->exchange(true);
  auto active = broker_->active.lock();
  if (!active) return;
  (*active)->erase(operation_id_);
}

Result<ActiveCommand> register_active_command(Broker& broker, std::string operation_id) {
  auto active = broker.active.lock();
  if (!active) return fail(std::string(kUnavailable));
  // The lock is held from these tests through the insertion, so two callers cannot both take the
  // last place: with 15 entries one becomes the sixteenth and the next is refused.
  auto& map = **active;
  // One sentence for closing, capacity and a duplicate: the caller cannot
  // tell them apart.
  if (broker.closing.load() || map.size() >= kMaxActiveCommands || map.contains(operation_id))
    return fail(std::string(kRefused));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Copies the id and the flag, because both are moved into the guard just below.
  map.emplace(operation_id, cancel);
  return ActiveCommand(std::move(operation_id), broker, std::move(cancel));
}

Result<void> cancel_active_command(Broker& broker, std::string_view operation_id) {
  auto active = broker.active.lock();
  if (!active) return fail(std::string(kUnavailable));
  const auto entry = (*active)->find(std::string(operation_id));
  if (entry == (*active)->end()) return fail("No matching active command.");
  entry->second->exchange(true);
  return {};
}

void close_command_broker(Broker& broker) {
  // Raised without the lock, so broker_closing() reports the shutdown even when the lock turns out
  // to be poisoned.
  broker.closing.exchange(true);
  if (auto active = broker.active.lock()) {
    for (auto& [id, cancelled] : **active) cancelled->exchange(true);
  }
}

Result<std::string> derive_command_operation_id(std::string_view origin, const policy::Scope& scope,
                                                std::string_view user_id,
                                                std::string_view last_element) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // The loop drops every trailing slash, so an origin ending in "//" gives the same key as one
  // with none. The array keeps the parts distinct: user "ab" with element "c" differs from user
  // "a" with element "bc".
  const Json key = Json::array({std::string(origin), records::scope_to_value(scope),
                                std::string(user_id), std::string(last_element)});
  auto digest = records::canonical_digest_value(key);
  if (!digest) return fail("Invalid command scope.");
  return std::move(*digest);
}

}  // namespace tessaline::terminal_command_broker
