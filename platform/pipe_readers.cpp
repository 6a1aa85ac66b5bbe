#include "platform/pipe_readers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace tessaline::terminal::pipe_readers {
namespace {

constexpr std::size_t kReadChunk = 65'536;

// One read of at most what is left of `limit`, retried on EINTR; false on
// a read error.
bool read_once(int fd, std::size_t limit, std::string& out, int& error) {
  const std::size_t want = std::min(kReadChunk, limit - out.size());
  const std::size_t before = out.size();
  out.resize(before + want);
  ssize_t got;
  do {
    got = ::read(fd, out.data() + before, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    out.resize(before);
    error = errno;
    return false;
  }
  out.resize(before + static_cast<std::size_t>(got));
  return true;
}

// Reads until end of stream or `limit` bytes; no read asks for more than is
// left of the limit. False on a read error (`out` keeps what was read).
bool read_up_to(int fd, std::size_t limit, std::string& out, int& error) {
  while (out.size() < limit) {
    const std::size_t want = std::min(kReadChunk, limit - out.size());
    const std::size_t before = out.size();
    out.resize(before + want);
    const ssize_t got = ::read(fd, out.data() + before, want);
    if (got < 0) {
      out.resize(before);
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    out.resize(before + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return true;
}

// Whether `fd` has something to read (or has ended); false once it has
// nothing and `wake` is raised, or when the wait itself fails. Bytes
// already there are still taken after a wake (the limit bounds them).
bool readable_before_wake(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

enum class Wait { readable, timed_out, failed };

// Waits until `fd` has something to read (or has ended), at most until
// `deadline` on `clock` (time_point::max(): no bound).
Wait wait_readable(int fd, std::chrono::steady_clock::time_point deadline, const Clock& clock) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = deadline - clock.steady_now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::timed_out;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }
    pollfd ready_fd{fd, POLLIN, 0};
    const int ready = ::poll(&ready_fd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::failed;
    if (ready > 0) return Wait::readable;
  }
}

}  // namespace

std::string collect_client_stream(platform::UniqueFd stream, const platform::WakeSignal& wake) {
  std::string bytes;
  int error = 0;
  while (bytes.size() < kClientStreamLimit && readable_before_wake(stream.get(), wake.fd())) {
    const std::size_t before = bytes.size();
    // One read per readiness: a read never blocks past a raised wake.
    if (!read_once(stream.get(), kClientStreamLimit, bytes, error) || bytes.size() == before) break;
  }
  stream.reset();
  return bytes;
}

std::string collect_client_stream(platform::UniqueFd stream) {
  std::string bytes;
  int error = 0;
  (void)read_up_to(stream.get(), kClientStreamLimit, bytes, error);
  stream.reset();
  return bytes;
}

Result<std::string> collect_status_pipe(platform::UniqueFd pipe,
                                        std::chrono::steady_clock::time_point deadline,
                                        const Clock& clock) {
  std::string bytes;
  int error = 0;
  while (bytes.size() < kStatusPipeLimit) {
    const Wait wait = wait_readable(pipe.get(), deadline, clock);
    if (wait == Wait::timed_out) return fail("The status output did not end in time.");
    if (wait == Wait::failed) return fail(std::strerror(errno));
    const std::size_t before = bytes.size();
    // One read per readiness, so that no read blocks past the deadline.
    if (!read_once(pipe.get(), kStatusPipeLimit, bytes, error)) return fail(std::strerror(error));
    if (bytes.size() == before) break;
  }
  return bytes;
}

void clear_runtime_flag(std::shared_ptr<PoisonableMutex<bool>> flag,
                        std::shared_ptr<std::atomic<std::uint64_t>> pending) {
  {
    auto held = flag->lock_through_poison();
    *held = false;
  }
  pending->fetch_sub(1);
  flag.reset();
  pending.reset();
}

}  // namespace tessaline::terminal::pipe_readers
