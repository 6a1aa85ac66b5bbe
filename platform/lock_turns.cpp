#include "platform/lock_turns.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "common/poisonable_mutex.h"

namespace tessaline::platform::lock_turns {

struct Waiters {
  std::deque<std::uint64_t> order;  // tickets, the holder's (if any) first
  std::uint64_t next_ticket = 0;
};

struct TurnQueue {
  PoisonableMutex<Waiters> waiters;  // a leaf lock
  // Told when a ticket leaves, so the next one tries the lock at once.
  std::condition_variable moved;
};

namespace {

using Key = std::pair<dev_t, ino_t>;

// The queues of the lock files waited for now: each goes with its last
// turn, and an expired entry is dropped at the next look-up.
PoisonableMutex<std::map<Key, std::weak_ptr<TurnQueue>>>& queues() {
  static PoisonableMutex<std::map<Key, std::weak_ptr<TurnQueue>>> all;  // a leaf lock
  return all;
}

std::shared_ptr<TurnQueue> queue_of(const file_io::FileIdentity& file) {
  auto all = queues().lock();
  if (!all) return nullptr;
  std::erase_if(**all, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TurnQueue>& slot = (**all)[Key(file.device, file.inode)];
  std::shared_ptr<TurnQueue> queue = slot.lock();
  if (!queue) {
    queue = std::make_shared<TurnQueue>();
    slot = queue;
  }
  return queue;
}

// True once `ticket` is first; false when the deadline passed before.
file_io::FileResult<bool> wait_for_turn(TurnQueue& queue, std::uint64_t ticket, const Clock& clock,
                                        std::chrono::steady_clock::time_point deadline) {
  auto waiters = queue.waiters.lock();
  if (!waiters) return std::unexpected(file_io::FileError{});
  for (;;) {
    if ((*waiters)->order.front() == ticket) return true;
    if (clock.steady_now() >= deadline) return false;
    // The step the lock itself is tried at, so the deadline is met alike.
    waiters->wait_for(queue.moved, file_io::kLockRetryInterval);
  }
}

}  // namespace

LockTurn& LockTurn::operator=(LockTurn&& other) noexcept {
  if (this != &other) {
    leave();
    queue_ = std::move(other.queue_);
    ticket_ = other.ticket_;
  }
  return *this;
}

void LockTurn::leave() noexcept {
  if (!queue_) return;
  {
    // A queue poisoned by a failed holder is still left, so no waiter
    // stays behind a ticket that is gone.
    auto waiters = queue_->waiters.lock_through_poison();
    std::erase(waiters->order, ticket_);
  }
  queue_->moved.notify_all();
  queue_.reset();
}

file_io::FileResult<std::optional<LockTurn>> wait_for_exclusive_lock_in_turn(
    const file_io::FileIo& io, int fd, const file_io::FileIdentity& file, const Clock& clock) {
  const auto deadline = clock.steady_now() + file_io::kLockWaitLimit;
  std::shared_ptr<TurnQueue> queue = queue_of(file);
  if (!queue) return std::unexpected(file_io::FileError{});
  std::optional<LockTurn> turn;
  std::uint64_t ticket = 0;
  {
    auto waiters = queue->waiters.lock();
    if (!waiters) return std::unexpected(file_io::FileError{});
    ticket = (*waiters)->next_ticket++;
    (*waiters)->order.push_back(ticket);
    turn.emplace(queue, ticket);
  }
  auto first = wait_for_turn(*queue, ticket, clock, deadline);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::nullopt;
  auto taken = file_io::wait_for_exclusive_lock_until(io, fd, clock, deadline);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::nullopt;
  return turn;
}

}  // namespace tessaline::platform::lock_turns
