// The keyed queue that serves both the shells' direct calls (a view's
// acknowledgements of output, answered where they are read) and the
// terminals' controls: items handed over with an order key (a session) are
// served one at a time per key, in the order handed over, and the items of
// different keys go on without each other.
//
// An item whose key is busy (what it needs is held: a session's state, which
// its reader holds for a moment with each chunk of output, and for seconds
// while that output waits for the recording store) is kept, with every later
// item of its key behind it, and tried again after a pause that starts at
// kFirstPause and doubles up to kRetryPause while it stays busy. No thread
// waits for it meanwhile: every serve runs inside a thread_check::NoWaitScope
// (a lock that may be held long ends the program if a serve blocks on it),
// and each key's items run under a thread_check::StrandCheck of its order.
//
// It is served in one of two ways:
// - on a thread of its own (the shells' direct lane): the items come first to
//   last, a key's kept items as soon as it is free; `served` is told after
//   each round how many items were done. Once warm it allocates nothing per
//   item: its lists and key records keep their room.
// - on an executor's pool (the session pool): each item handed over is one
//   post, a busy key waits for a timer of its own, and the keys are served
//   on the pool's threads side by side.
//
// Items may come with places in the order they came (queue_place.h): an
// item handed over with its place is admitted to its key once every place
// taken before it has been handed over or let go, so the items of one key
// keep the order of their places however late each learnt its key.
//
// Thread-safety: take_place and hand_over from any thread. On its own
// thread, the destructor serves every item handed over (those kept
// included), then joins the thread.
// On a pool, an item handed over after the pool stopped never runs: it is
// destroyed with the queue, which must go before the pool's context.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_check.h"
#include "platform/shell/asio.h"
#include "platform/shell/queue_place.h"

namespace tessaline::shell {

// `Item` gives its order key as `std::string_view order_key() const`, a view
// that stays valid while the item lives (moved or not).
template <class Item>
class KeyedQueue {
 public:
  using Executor = asio::io_context::executor_type;
  // Serves one item: true once it is done, false when its key is busy (the
  // item is kept and served again later, before any later item of its key).
  using Serve = std::function<bool(Item&)>;
  // Told after each round of the queue's own thread how many items were done.
  using Served = std::function<void(std::size_t done)>;

  // How long a busy key waits before its first item is tried again: a
  // moment at first, as a lock held for one chunk of output is let go at
  // once, then longer while it stays held.
  static constexpr std::chrono::microseconds kFirstPause{20};
  static constexpr std::chrono::microseconds kRetryPause{2'000};

  // Served on a thread of its own.
  explicit KeyedQueue(Serve serve, Served served = {})
      : serve_(std::move(serve)), served_(std::move(served)) {
    open_gate();
    thread_.emplace([this] { run_own_thread(); });
  }
  // Served on the threads of `pool`.
  KeyedQueue(Executor pool, Serve serve) : serve_(std::move(serve)), pool_(pool) { open_gate(); }
  KeyedQueue(const KeyedQueue&) = delete;
  KeyedQueue& operator=(const KeyedQueue&) = delete;
  ~KeyedQueue() {
    {
      // A place that outlives the queue settles nothing.
      std::lock_guard lock(gate_->mutex);
      gate_->let_go = nullptr;
    }
    if (!thread_) return;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_one();
    thread_->join();
  }

  void hand_over(Item item) {
    {
      std::lock_guard lock(mutex_);
      pending_.push(std::move(item));
    }
    handed_over(1);
  }

  // The next place in the order items come, for an item handed over later.
  QueuePlace take_place() {
    std::lock_guard lock(mutex_);
    arrived_.emplace_back();
    return QueuePlace(std::make_shared<QueuePlace::Ticket>(gate_, places_taken_++));
  }

  // Hands `item` over in `place`'s turn: it is admitted to its key once
  // every place before it is settled. (A place already settled, or none,
  // keeps no order: the item is admitted as it comes.)
  void hand_over(const QueuePlace& place, Item item) {
    if (place.empty() || !place.ticket_->claim()) {
      hand_over(std::move(item));
      return;
    }
    settle(place.ticket_->number, &item);
  }

 private:
  // A place taken: open until it is handed over (with its item) or let go.
  struct Arrival {
    bool settled = false;
    std::optional<Item> item;
  };

  void open_gate() {
    gate_->let_go = [this](std::uint64_t number) { settle(number, nullptr); };
  }

  // Settles place `number`, with `item` (null: let go), and admits every
  // item whose place now comes first, in the order of their places.
  void settle(std::uint64_t number, Item* item) {
    std::size_t admitted = 0;
    {
      std::lock_guard lock(mutex_);
      Arrival& arrival = arrived_[static_cast<std::size_t>(number - first_open_place_)];
      arrival.settled = true;
      if (item != nullptr) arrival.item.emplace(std::move(*item));
      while (!arrived_.empty() && arrived_.front().settled) {
        if (arrived_.front().item) {
          pending_.push(std::move(*arrived_.front().item));
          ++admitted;
        }
        arrived_.pop_front();
        ++first_open_place_;
      }
    }
    handed_over(admitted);
  }

  // After `count` items joined pending_.
  void handed_over(std::size_t count) {
    if (count == 0) return;
    if (pool_) {
      // One post per item: whichever runs takes the first item waiting.
      for (std::size_t i = 0; i < count; ++i) asio::post(*pool_, [this] { admit_on_pool(); });
    } else {
      ready_.notify_one();
    }
  }

  // First in, first out, keeping its room: taking an item leaves a
  // moved-from slot that the next time the list runs empty clears.
  template <class T>
  class Fifo {
   public:
    bool empty() const { return head_ == slots_.size(); }
    std::size_t size() const { return slots_.size() - head_; }
    void push(T value) { slots_.push_back(std::move(value)); }
    T take() {
      T value = std::move(slots_[head_++]);
      if (empty()) {
        slots_.clear();
        head_ = 0;
      } else if (head_ >= 64 && head_ * 2 >= slots_.size()) {
        slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      return value;
    }

   private:
    std::vector<T> slots_;
    std::size_t head_ = 0;
  };

  struct Entry {
    std::uint64_t ticket = 0;
    Item item;
  };
  // A key being served or kept busy, with its items after the first. It
  // stays listed in active_ from its first item to its last, so that every
  // item of the key handed over meanwhile joins it; then it goes back to the
  // spare records with its room.
  struct Key {
    std::string name;
    Fifo<Entry> waiting;  // guarded by mutex_: the key's items after `first`
    // The key's server's only, one at a time: the item being served or
    // waiting for its retry, its order and its pause.
    std::optional<Entry> first;
    thread_check::StrandCheck order;  // its tickets handed out under mutex_
    std::uint64_t entered = 0;        // the ticket last checked against `order`
    std::chrono::microseconds pause = kFirstPause;
    std::chrono::steady_clock::time_point retry_at;  // on the queue's own thread
    bool kept = false;                               // on the queue's own thread: busy
    std::optional<asio::steady_timer> timer;         // on a pool
  };
  using Keys = std::list<Key>;

  // How many key records the queue keeps for later keys once theirs ended.
  static constexpr std::size_t kSpareKeys = 16;

  // Takes the first item waiting, under the lock: the key to serve now when
  // the item opened it, nothing when it joined its key, already listed.
  Key* admit_locked() {
    Item item = pending_.take();
    const std::string_view name = item.order_key();
    const auto listed = std::find_if(active_.begin(), active_.end(),
                                     [name](const Key& key) { return key.name == name; });
    if (listed != active_.end()) {
      listed->waiting.push(Entry{listed->order.next_ticket(), std::move(item)});
      return nullptr;
    }
    if (spare_.empty()) spare_.emplace_back();
    active_.splice(active_.end(), spare_, spare_.begin());
    Key& key = active_.back();
    key.name.assign(name);
    key.first.emplace(Entry{key.order.next_ticket(), std::move(item)});
    return &key;
  }

  // Serves the key's first item: true when it is done, false when its key
  // is busy. On the key's server only.
  bool try_first(Key& key) {
    Entry& first = *key.first;
    // A retry of the same item is no new step of the key's order.
    const bool first_try = first.ticket != key.entered;
    if (first_try) {
      key.order.enter(first.ticket);
      key.entered = first.ticket;
    }
    bool done = false;
    {
      const thread_check::NoWaitScope no_wait;
      done = serve_(first.item);
    }
    if (first_try) key.order.leave();
    if (!done) return false;
    key.first.reset();
    key.pause = kFirstPause;
    return true;
  }

  // The pause before a busy key's next try; the one after it is twice as
  // long, up to kRetryPause.
  static std::chrono::microseconds next_pause(Key& key) {
    const std::chrono::microseconds pause = key.pause;
    key.pause = std::min(key.pause * 2, kRetryPause);
    return pause;
  }

  // After a done item, under the lock: moves the key's next item up, or
  // ends the key (its record is reused or let go) and answers false.
  bool advance_locked(typename Keys::iterator key) {
    if (!key->waiting.empty()) {
      key->first.emplace(key->waiting.take());
      return true;
    }
    if (spare_.size() < kSpareKeys) {
      spare_.splice(spare_.end(), active_, key);
    } else {
      active_.erase(key);
    }
    return false;
  }

  typename Keys::iterator listed(Key& key) {
    return std::find_if(active_.begin(), active_.end(),
                        [&key](const Key& k) { return &k == &key; });
  }

  // ---- On the queue's own thread ----

  // Serves the key from its first item on until one is busy (the key is
  // then kept for its retry) or none is left; the items done.
  std::size_t serve_key_on_thread(Key& key, std::unique_lock<std::mutex>& lock) {
    std::size_t done = 0;
    for (;;) {
      lock.unlock();
      const bool finished = try_first(key);
      lock.lock();
      if (!finished) {
        key.kept = true;
        key.retry_at = std::chrono::steady_clock::now() + next_pause(key);
        return done;
      }
      ++done;
      key.kept = false;
      if (!advance_locked(listed(key))) return done;
    }
  }

  void run_own_thread() {
    const thread_check::NoWaitScope no_wait;
    std::unique_lock lock(mutex_);
    for (;;) {
      std::size_t done = 0;
      // Kept keys whose pause is over, then the items handed over before
      // the round began, first to last (an item of a kept key joins it):
      // each round ends with its count, which may let more items come.
      const auto now = std::chrono::steady_clock::now();
      for (auto key = active_.begin(); key != active_.end();) {
        Key& due = *key++;
        if (due.kept && due.retry_at <= now) done += serve_key_on_thread(due, lock);
      }
      for (std::size_t round = pending_.size(); round > 0 && !pending_.empty(); --round) {
        if (Key* opened = admit_locked()) done += serve_key_on_thread(*opened, lock);
      }
      if (served_ && done > 0) {
        lock.unlock();
        served_(done);
        lock.lock();
      }
      if (!pending_.empty()) continue;
      if (active_.empty()) {
        if (ended_) return;
        ready_.wait(lock, [&] { return ended_ || !pending_.empty(); });
        continue;
      }
      auto next = std::chrono::steady_clock::time_point::max();
      for (const Key& key : active_) next = std::min(next, key.retry_at);
      ready_.wait_until(lock, next, [&] { return !pending_.empty(); });
    }
  }

  // ---- On a pool ----

  void admit_on_pool() {
    Key* opened = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      opened = admit_locked();
    }
    if (opened != nullptr) serve_on_pool(*opened);
  }

  // Serves the key's first item; a busy key waits for its timer, a done one
  // goes on with its next item in a post of its own, so that the pool's
  // other keys are served between two items of one key.
  void serve_on_pool(Key& key) {
    if (!try_first(key)) {
      if (!key.timer) key.timer.emplace(*pool_);
      key.timer->expires_after(next_pause(key));
      key.timer->async_wait([this, &key](const asio::error_code& error) {
        // Cancelled only as the queue ends, with the pool stopped.
        if (error != asio::error::operation_aborted) serve_on_pool(key);
      });
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (!advance_locked(listed(key))) return;
    }
    asio::post(*pool_, [this, &key] { serve_on_pool(key); });
  }

  const Serve serve_;
  const Served served_;
  const std::optional<Executor> pool_;
  // Guards pending_, arrived_ and its place numbers, active_, spare_, every
  // key's `waiting` and the tickets of its `order`, and ended_; never held
  // while an item is served, and taken under no lock but a place's gate.
  std::mutex mutex_;
  std::condition_variable ready_;
  Fifo<Item> pending_;  // handed over, not yet admitted to their keys
  // The places from the first one still open on, each with the item handed
  // over in it until the places before it are settled.
  std::deque<Arrival> arrived_;
  std::uint64_t first_open_place_ = 0;  // the number of arrived_.front()
  std::uint64_t places_taken_ = 0;      // the number of the next place
  const std::shared_ptr<QueuePlace::Gate> gate_ = std::make_shared<QueuePlace::Gate>();
  Keys active_;  // the keys with an item being served, kept or waiting
  Keys spare_;   // records of ended keys, with their room
  bool ended_ = false;
  std::optional<std::thread> thread_;  // started last, joined by the destructor
};

}  // namespace tessaline::shell
