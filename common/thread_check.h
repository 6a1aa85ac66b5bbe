// Checked thread contracts: the thread that a group of functions must run
// on, compared by thread id wherever one of them starts. A compare of two
// ids costs next to nothing, so the check stays in every tree (release,
// sanitizer, ThreadSanitizer; NDEBUG or not), and a call from another
// thread ends the program at once, printing the file and line of the check
// it broke: better than the undefined behaviour the contract keeps out.
//
// Thread-safety: an owner may be checked from any thread while another
// rebinds it; a check reads the owner once.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <thread>

namespace tessaline::thread_check {

// Prints "tessaline: thread contract broken at <file>:<line> (<function>):
// <what>" to standard error and aborts.
[[noreturn]] void contract_broken(
    std::string_view what, std::source_location where = std::source_location::current()) noexcept;

class ThreadOwner {
 public:
  // Bound to the thread that makes it.
  ThreadOwner() noexcept : owner_(std::this_thread::get_id()) {}
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // The calling thread takes the contract over (a thread that starts the
  // work its maker set up).
  void bind_to_current_thread() noexcept { owner_.store(std::this_thread::get_id()); }
  bool on_owner_thread() const noexcept { return owner_.load() == std::this_thread::get_id(); }
  // Ends the program unless called on the owner's thread.
  void check(std::source_location where = std::source_location::current()) const noexcept {
    if (!on_owner_thread()) contract_broken("called on another thread than its owner's", where);
  }

 private:
  std::atomic<std::thread::id> owner_;
};

// A thread that answers many callers in turn (a lane) must never wait for a
// lock one caller's work may hold for long (a session's state, held while
// its output waits for the recording store): every caller after it would
// wait too. Such work runs inside a NoWaitScope, and a lock that may be held
// long calls check_may_wait() before it blocks. A thread-local count: nothing
// is shared, so the check stays in every tree.
class NoWaitScope {
 public:
  NoWaitScope() noexcept;
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
};
// Whether the calling thread is inside a NoWaitScope.
bool waiting_forbidden() noexcept;
// Ends the program when the calling thread may not wait here.
inline void check_may_wait(std::source_location where = std::source_location::current()) noexcept {
  if (waiting_forbidden()) contract_broken("waits for a lock inside a NoWaitScope", where);
}

// A thread that serves many callers in turn (the runtime's worker, blocking
// and session pools, a lane) must never wait for a store that another
// process may hold for seconds (the recording store's lock): every caller
// after it would wait too, for work that is not theirs. Such a thread is
// marked for its whole life with a SharedThreadScope, and a store's lock
// wait calls check_may_wait_for_store() before it blocks. Only a thread of
// the storage pool, whose callers all wait for the store, or a session's own
// thread may wait there. A NoWaitScope forbids it as well.
class SharedThreadScope {
 public:
  SharedThreadScope() noexcept;
  ~SharedThreadScope();
  SharedThreadScope(const SharedThreadScope&) = delete;
  SharedThreadScope& operator=(const SharedThreadScope&) = delete;
};
// Whether the calling thread may not wait for a store's lock.
bool store_wait_forbidden() noexcept;
// Ends the program when the calling thread serves other callers.
inline void check_may_wait_for_store(
    std::source_location where = std::source_location::current()) noexcept {
  if (store_wait_forbidden())
    contract_broken("waits for a store's lock on a thread that serves other callers", where);
}

// The keyring's own pool carries the device-key reads and nothing else: a
// read waits for the process's one device-key lock and then for a keyring
// that may have stopped answering, so every other read queues behind it.
// Work that waits for the network there would hold those reads (and so
// every attach and new tab) behind a slow peer. A thread of that pool is
// marked for its whole life with a KeyringThreadScope: a device-key read
// calls check_may_read_keyring() before it takes its lock (only a keyring
// thread, or a thread that serves no other callers, may), and every request
// to the network calls check_may_use_network() before it is sent (never on
// a keyring thread).
class KeyringThreadScope {
 public:
  KeyringThreadScope() noexcept;
  ~KeyringThreadScope();
  KeyringThreadScope(const KeyringThreadScope&) = delete;
  KeyringThreadScope& operator=(const KeyringThreadScope&) = delete;
};
// Whether the calling thread is one of the keyring pool's.
bool on_keyring_thread() noexcept;
// Whether the calling thread serves other callers and is not a keyring one.
bool keyring_read_forbidden() noexcept;
// Ends the program when a device-key read runs on a thread that serves other
// callers outside the keyring pool.
inline void check_may_read_keyring(
    std::source_location where = std::source_location::current()) noexcept {
  if (keyring_read_forbidden())
    contract_broken("reads the keyring on a shared thread outside the keyring pool", where);
}
// Ends the program when the network is asked for on a keyring thread.
inline void check_may_use_network(
    std::source_location where = std::source_location::current()) noexcept {
  if (on_keyring_thread()) contract_broken("waits for the network on a keyring thread", where);
}

// The contract of a strand: its items run one at a time, each after every
// item handed over before it. The lane numbers each item as it takes it
// (next_ticket, under the lane's own lock) and checks the number where the
// item runs: a number at or below the last one run, or a run that starts
// while another is running, ends the program. Two integer compares and an
// atomic exchange per item.
class StrandCheck {
 public:
  std::uint64_t next_ticket() noexcept { return ++handed_; }
  void enter(std::uint64_t ticket,
             std::source_location where = std::source_location::current()) noexcept {
    if (running_.exchange(true, std::memory_order_acquire))
      contract_broken("a strand ran two items at once", where);
    if (ticket <= last_run_) contract_broken("a strand ran an item out of order", where);
    last_run_ = ticket;
  }
  void leave() noexcept { running_.store(false, std::memory_order_release); }

 private:
  std::uint64_t handed_ = 0;    // guarded by the lane's lock
  std::uint64_t last_run_ = 0;  // written between enter and leave only
  std::atomic<bool> running_{false};
};

}  // namespace tessaline::thread_check
