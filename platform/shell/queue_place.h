// A place in the order items come to a keyed queue (keyed_queue.h), taken
// where they come, before anything that names an item's key is read: a
// terminal's control takes its place as its call arrives, while its
// arguments, its session among them, are read later in the call's own task.
// The queue admits the items handed over with places in the order of their
// places, so an item waits only while a place before it is still being read
// (neither handed over nor let go), never for the work of the items before
// it: once admitted, each goes on in its own key's order.
//
// Copies share the one place. It is let go, taking nothing, by let_go() or
// as its last copy goes without an item having been handed over with it, so
// a call refused before its item is made keeps its place and holds up no
// later one.
//
// Thread-safety: a place may be copied, let go and dropped on any thread;
// one that outlives its queue settles nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tessaline::shell {

template <class Item>
class KeyedQueue;

class QueuePlace {
 public:
  // No place: an item handed over with it is admitted as it comes.
  QueuePlace() = default;

  bool empty() const noexcept { return ticket_ == nullptr; }
  // Gives the place up now, whatever copies remain: the items after it no
  // longer wait for it.
  void let_go() const {
    if (ticket_) ticket_->settle();
  }

 private:
  template <class Item>
  friend class KeyedQueue;

  // What a place reaches of its queue, while the queue lives.
  struct Gate {
    std::mutex mutex;  // held while a place is let go
    std::function<void(std::uint64_t number)>
        let_go;  // guarded by mutex; empty once the queue went
  };
  struct Ticket {
    Ticket(std::shared_ptr<Gate> g, std::uint64_t n) : gate(std::move(g)), number(n) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { settle(); }
    // Claims the place: true for the one caller that settles it.
    bool claim() { return !settled.exchange(true); }
    void settle() {
      if (!claim()) return;
      std::lock_guard lock(gate->mutex);
      if (gate->let_go) gate->let_go(number);
    }
    const std::shared_ptr<Gate> gate;
    const std::uint64_t number;
    std::atomic<bool> settled = false;
  };

  explicit QueuePlace(std::shared_ptr<Ticket> ticket) : ticket_(std::move(ticket)) {}

  std::shared_ptr<Ticket> ticket_;
};

}  // namespace tessaline::shell
