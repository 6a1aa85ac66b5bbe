/*
 * Cuts a descriptor's bytes into lines through one chunk buffer that is refilled only once it is
 * empty. next() copies from the chunk up to a newline, the stop point or the chunk's end, wipes
 * what it took and loops; fill() polls, reports blocking and reads. A close is noticed only in
 * fill(), so whole lines already in the chunk are still handed out first.
 */
#include "platform/shell/input_lines.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessaline::shell {

LineRead InputLines::next(SecretText& line, std::size_t stop_after) {
  if (!continuing_) {
    line.clear();
    too_long_ = false;
  }
  continuing_ = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      // A line cut short by the close is no request.
      if (closed_) {
        OPENSSL_cleanse(line.data(), line.size());
        line.clear();
        return LineRead::end;
      }
      // The flag is reset by the next call, which then returns end because ended_ stays set.
      if (too_long_) return LineRead::too_long;
      return line.empty() ? LineRead::end : LineRead::line;
    }
    const auto* start = chunk_.data() + begin_;
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - begin_));
    std::size_t length = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    // Below the limit, so the part taken never makes the line too long.
    const bool stops = !too_long_ && stop_after < limit_ && line.size() + length > stop_after;
    // With stop_after 10, 6 bytes held and 20 more before the newline, 4 are taken and the newline
    // stays in the chunk. The next call needs a larger stop_after: the same one would take nothing
    // and return unfinished again.
    if (stops) {
      length = stop_after - line.size();
      newline = nullptr;
    }
    if (!too_long_ && line.size() + length > limit_) {
      too_long_ = true;
      OPENSSL_cleanse(line.data(), line.size());
      line.clear();
    }
    if (!too_long_) line.append(reinterpret_cast<const char*>(start), length);
    const std::size_t consumed = length + (newline ? 1 : 0);
    OPENSSL_cleanse(chunk_.data() + begin_, consumed);
    begin_ += consumed;
    if (stops) {
      continuing_ = true;
      return LineRead::unfinished;
    }
    if (newline) return too_long_ ? LineRead::too_long : LineRead::line;
  }
}

bool InputLines::fill() {
  begin_ = end_ = 0;
  if (ended_) return false;
  pollfd ready{fd_, POLLIN, 0};
  const bool blocks = ::poll(&ready, 1, 0) == 0;
  if (blocks) waiting_(true);
  ssize_t got = -1;
  // On a close nothing is read and got stays -1, so it ends the input as a read error does.
  if (wait_for_input()) {
    while ((got = ::read(fd_, chunk_.data(), chunk_.size())) < 0) {
      if (errno == EINTR) continue;
      // A descriptor handed over in non-blocking mode waits here instead.
      if (errno != EAGAIN || !wait_for_input()) break;
    }
  }
  // Runs before the result is checked, so each waiting_(true) is matched even at the end of input.
  if (blocks) waiting_(false);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  return true;
}

bool InputLines::wait_for_input() {
  for (;;) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {closed_fd_, POLLIN, 0}};
    if (::poll(ready, closed_fd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (closed_fd_ >= 0 && ready[1].revents != 0) {
      closed_ = true;
      return false;
    }
    if (ready[0].revents != 0) return true;
  }
}

}  // namespace tessaline::shell
