#include "src/terminal/pipe_readers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessaline::terminal::pipe_readers {
namespace {

constexpr std::size_t kReadChunk = 65'536;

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

}  // namespace

std::string collect_client_stream(platform::UniqueFd stream) {
  std::string bytes;
  int error = 0;
  (void)read_up_to(stream.get(), kClientStreamLimit, bytes, error);
  stream.reset();
  return bytes;
}

Result<std::string> collect_status_pipe(platform::UniqueFd pipe) {
  std::string bytes;
  int error = 0;
  const bool ok = read_up_to(pipe.get(), kStatusPipeLimit, bytes, error);
  pipe.reset();
  if (!ok) return fail(std::strerror(error));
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
