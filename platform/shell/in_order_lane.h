// The in-order lane both shells answer their direct calls on (a view's
// acknowledgements of output, which the direct handler answers where they
// are read): a thread of its own that serves the items a shell hands it, in
// the order handed over for each order key (a session), off the thread that
// reads them (the line runner's reader, the window's loop).
//
// An item whose key is busy (what it needs is held: a session's state,
// which its reader holds for a moment with each chunk of output, and for
// seconds while that output waits for the recording store) is set aside
// with every later item of its key and tried again after a pause that
// starts at kFirstPause and doubles up to kRetryPause while it stays busy,
// while the items of every other key go on: one session's wait never holds
// up another's. The lane itself never waits for such a lock: it
// serves inside a thread_check::NoWaitScope, so a lock that may be held long
// ends the program if the lane blocks on it, and every item runs under a
// thread_check::StrandCheck of its key's order.
//
// Thread-safety: hand_over from any thread; serve and served run on the
// lane's thread only. The destructor serves every item handed over (those
// set aside included), then joins the thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_check.h"

namespace tessaline::shell {

// `Item` gives its order key as `std::string_view order_key() const`, a view
// that stays valid while the item lives (moved or not).
template <class Item>
class InOrderLane {
 public:
  // Serves one item: true once it is done, false when its key is busy (the
  // item is kept and served again later, before any later item of its key).
  using Serve = std::function<bool(Item&)>;
  // Told after each round how many items were done in it.
  using Served = std::function<void(std::size_t done)>;

  // How long a busy key waits before its first item is tried again: a
  // moment at first, as a lock held for one chunk of output is let go at
  // once, then longer while it stays held.
  static constexpr std::chrono::microseconds kFirstPause{20};
  static constexpr std::chrono::microseconds kRetryPause{2'000};

  explicit InOrderLane(Serve serve, Served served = {})
      : serve_(std::move(serve)), served_(std::move(served)), thread_([this] { run(); }) {}
  InOrderLane(const InOrderLane&) = delete;
  InOrderLane& operator=(const InOrderLane&) = delete;
  ~InOrderLane() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void hand_over(Item item) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(Entry{strand_.next_ticket(), std::move(item)});
    }
    ready_.notify_one();
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    Item item;
  };
  // A busy key's items, in the order handed over.
  struct SetAside {
    std::string key;
    std::deque<Entry> entries;
    thread_check::StrandCheck order;
    std::uint64_t entered = 0;  // the ticket last checked against `order`
  };

  void run() {
    const thread_check::NoWaitScope no_wait;
    std::vector<Entry> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        const auto has_work = [&] { return ended_ || !pending_.empty(); };
        if (set_aside_.empty()) {
          ready_.wait(lock, has_work);
        } else {
          ready_.wait_for(lock, pause_, has_work);
        }
        if (ended_ && pending_.empty() && set_aside_.empty()) return;
        batch.swap(pending_);
      }
      std::size_t done = retry_set_aside();
      for (Entry& entry : batch) {
        const std::string_view key = entry.item.order_key();
        if (SetAside* aside = set_aside_for(key)) {
          aside->entries.push_back(std::move(entry));
          continue;
        }
        strand_.enter(entry.ticket);
        const bool finished = serve_(entry.item);
        strand_.leave();
        if (finished) {
          ++done;
          continue;
        }
        SetAside& aside = set_aside_.emplace_back();
        aside.key.assign(key);
        aside.entries.push_back(std::move(entry));
      }
      batch.clear();
      if (served_ && done > 0) served_(done);
    }
  }

  // Serves each busy key's items from its first on, until one is still busy.
  std::size_t retry_set_aside() {
    if (set_aside_.empty()) return 0;
    std::size_t done = 0;
    for (auto aside = set_aside_.begin(); aside != set_aside_.end();) {
      while (!aside->entries.empty()) {
        Entry& first = aside->entries.front();
        // A retry of the same item is no new step of the strand.
        const bool first_try = first.ticket != aside->entered;
        if (first_try) {
          aside->order.enter(first.ticket);
          aside->entered = first.ticket;
        }
        const bool finished = serve_(first.item);
        if (first_try) aside->order.leave();
        if (!finished) break;
        aside->entries.pop_front();
        ++done;
      }
      aside = aside->entries.empty() ? set_aside_.erase(aside) : std::next(aside);
    }
    pause_ = done > 0 ? kFirstPause : std::min(pause_ * 2, kRetryPause);
    return done;
  }

  SetAside* set_aside_for(std::string_view key) {
    for (SetAside& aside : set_aside_)
      if (aside.key == key) return &aside;
    return nullptr;
  }

  const Serve serve_;
  const Served served_;
  std::mutex mutex_;  // guards pending_, ended_ and strand_'s tickets; a leaf lock
  std::condition_variable ready_;
  std::vector<Entry> pending_;
  bool ended_ = false;
  thread_check::StrandCheck strand_;               // the order of the items not set aside
  std::list<SetAside> set_aside_;                  // the lane's thread only
  std::chrono::microseconds pause_ = kFirstPause;  // the lane's thread only
  std::thread thread_;                             // started last, joined by the destructor
};

}  // namespace tessaline::shell
