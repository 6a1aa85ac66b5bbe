// Turns of this process's threads at one lock file. The wait of a lock file
// the program shares with other instances (file_io::wait_for_exclusive_lock)
// tries the lock every 20 ms; a thread that lets it go and takes it again at
// once (a recording session's reader whose next chunk is ready, while a busy
// disk makes each event's flush last a large part of a second) would find it
// free every time, and every other thread of the process would give up when
// its 3 s have passed. Here the threads of this process that wait for one
// lock file take it in the order they came: each waits for its turn, then
// for the lock itself (another instance may hold it), both within the one
// deadline of its wait. A turn ends when its holder lets it go, and the next
// waiter tries the lock at once.
//
// Lock files are told apart by identity (device and inode), so two names of
// one file share its turns.
//
// Thread-safety: every function may be called from any thread that may wait
// for the lock file. The lock files' queues are this process's state: the
// list of them and each queue are guarded by a mutex of their own, both leaf
// locks, never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "platform/file_io.h"

namespace tessaline::platform::lock_turns {

struct TurnQueue;

// One waiter's place in the queue of one lock file, first while it holds
// the lock. Let go before the lock is, the next waiter would find the lock
// still held and try again 20 ms later; so a holder keeps it until after
// the lock's file is closed.
class LockTurn {
 public:
  LockTurn(std::shared_ptr<TurnQueue> queue, std::uint64_t ticket)
      : queue_(std::move(queue)), ticket_(ticket) {}
  LockTurn(LockTurn&& other) noexcept : queue_(std::move(other.queue_)), ticket_(other.ticket_) {}
  LockTurn& operator=(LockTurn&& other) noexcept;
  LockTurn(const LockTurn&) = delete;
  LockTurn& operator=(const LockTurn&) = delete;
  ~LockTurn() { leave(); }

 private:
  void leave() noexcept;

  std::shared_ptr<TurnQueue> queue_;  // empty once moved from
  std::uint64_t ticket_ = 0;
};

// The exclusive lock on `fd`, the open lock file `file`, taken in this
// process's turn: the turn, held while the lock is, once both were had;
// nothing when the wait's 3 s (on `clock`) passed first, waiting for the
// turn or for the lock.
file_io::FileResult<std::optional<LockTurn>> wait_for_exclusive_lock_in_turn(
    const file_io::FileIo& io, int fd, const file_io::FileIdentity& file,
    const Clock& clock = system_clock());

}  // namespace tessaline::platform::lock_turns
