// Three small thread bodies that other modules start on threads of their
// own: the drains of a local client's output pipes and of the Tailscale
// client's status pipe, and the clearing of the local AI runtime flag.
//
// Each reader stops at one byte more than its starter accepts, so a result
// of exactly the limit tells the starter that the answer was too long; a
// reader at its limit closes its end without draining the rest.
//
// Thread-safety: each body owns what it is handed; clear_runtime_flag takes
// only the flag's own lock (a leaf) and changes `pending` atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace tessaline::terminal::pipe_readers {

inline constexpr std::size_t kClientStreamLimit = 16'385;
inline constexpr std::size_t kStatusPipeLimit = 1'048'577;

// The bytes of one client output stream, at most 16,385. A read error ends
// the stream early (the bytes before it are the result); never fails. The
// stream is closed before it returns.
std::string collect_client_stream(platform::UniqueFd stream);
// The same, except that a raised `wake` also ends the reading (the bytes
// before it are the result): a descendant of the client that keeps the
// pipe open cannot hold its reader.
std::string collect_client_stream(platform::UniqueFd stream, const platform::WakeSignal& wake);

// The bytes of the status pipe, at most 1,048,577, or the read error (the
// partial bytes are dropped). The reader waits for the pipe only until
// `deadline` on `clock` and fails once it passes: a descendant of the
// client that left the client's process group (and so outlives its kill)
// can keep the pipe open for ever. The pipe is closed in every case.
Result<std::string> collect_status_pipe(
    platform::UniqueFd pipe,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    const Clock& clock = system_clock());

// Sets the runtime flag to false (even when an earlier holder of its lock
// failed), then counts one pending release out.
void clear_runtime_flag(std::shared_ptr<PoisonableMutex<bool>> flag,
                        std::shared_ptr<std::atomic<std::uint64_t>> pending);

}  // namespace tessaline::terminal::pipe_readers
