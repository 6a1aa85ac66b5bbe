#include "platform/shell/session_turns.h"

#include <algorithm>

namespace tessaline::shell {

void SessionTurns::hand_over(std::unique_ptr<Turn> turn) {
  Key* first_of_key = nullptr;
  {
    std::lock_guard lock(mutex_);
    const std::string_view name = turn->order_key();
    auto found = keys_.find(name);
    if (found == keys_.end()) {
      found = keys_.try_emplace(std::string(name), pool_).first;
      found->second.name = found->first;
      first_of_key = &found->second;
    }
    Key& key = found->second;
    key.entries.push_back(Entry{key.order.next_ticket(), std::move(turn)});
  }
  // A key with turns already is being served: its chain reaches this one.
  if (first_of_key != nullptr) asio::post(pool_, [this, first_of_key] { serve(*first_of_key); });
}

void SessionTurns::serve(Key& key) {
  Entry* first = nullptr;
  {
    std::lock_guard lock(mutex_);
    first = &key.entries.front();
  }
  // A retry of the same turn is no new step of the key's order.
  const bool first_try = first->ticket != key.entered;
  if (first_try) {
    key.order.enter(first->ticket);
    key.entered = first->ticket;
  }
  bool done = false;
  {
    const thread_check::NoWaitScope no_wait;
    done = first->turn->try_run();
  }
  if (first_try) key.order.leave();

  std::unique_ptr<Turn> finished;  // released without the lock
  std::lock_guard lock(mutex_);
  if (!done) {
    key.timer.expires_after(key.pause);
    key.pause = std::min(key.pause * 2, kRetryPause);
    key.timer.async_wait([this, &key](const asio::error_code& error) {
      // Cancelled only as the turns end, with the runtime stopped.
      if (error != asio::error::operation_aborted) serve(key);
    });
    return;
  }
  finished = std::move(first->turn);
  key.entries.pop_front();
  key.pause = kFirstPause;
  if (key.entries.empty()) {
    keys_.erase(keys_.find(key.name));
    return;
  }
  asio::post(pool_, [this, &key] { serve(key); });
}

}  // namespace tessaline::shell
