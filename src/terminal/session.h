// The session host: the managed state that owns every local terminal
// session of the process, under one lock.
//
// This is the seam the application core starts and stops; the sessions
// themselves (pseudo console, threads, frames) fill it in behind the same
// names. Thread-safe: the host lock guards its contents.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tessaline::terminal::session {

class Host {
 public:
  static constexpr std::size_t kSessionLimit = 16;

  // How often every session was shut down; lets the shutdown paths be
  // observed until the sessions themselves exist.
  std::size_t shutdown_count() const noexcept { return shutdown_count_.load(); }

 private:
  friend void shutdown_all_sessions(Host& host);
  std::atomic<std::size_t> shutdown_count_{0};
};

// Cannot fail; one per process, created by start-up.
inline std::unique_ptr<Host> new_session_host() {
  return std::make_unique<Host>();
}

// Takes every session out of the host and shuts it down; with no session it
// does nothing. Safe to call again.
inline void shutdown_all_sessions(Host& host) {
  host.shutdown_count_.fetch_add(1);
}

}  // namespace tessaline::terminal::session
