// The line runner's standard input, read with read(2) into a buffer of its
// own rather than the C library's stream buffer, which keeps what it read (a
// password, a passphrase) until it is overwritten: every byte is wiped as
// soon as it has been copied into its line. Tells `waiting` when it has
// handed out every line it received and blocks for more, and when more has
// come.
//
// Thread-safety: one thread reads through one InputLines.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "common/secret.h"

namespace tessaline::shell {

enum class LineRead { line, too_long, end, unfinished };

class InputLines {
 public:
  // `closed` (or -1): a descriptor that turns readable when the input is to
  // count as ended though more may come.
  InputLines(int fd, int closed, std::size_t limit, std::function<void(bool)> waiting)
      : fd_(fd),
        closed_fd_(closed),
        limit_(limit),
        waiting_(std::move(waiting)),
        chunk_(kChunkBytes) {}

  // The next line without its newline (the last one may lack it), holding
  // at most `limit` bytes: a longer one is read no further than that and
  // skipped to the next newline. With `stop_after` below the limit, a line
  // that reaches that many bytes without its newline is read no further
  // (unfinished); the next call goes on with it, in `line` as it was left,
  // so a reader can look at the start of a line before it takes the rest.
  LineRead next(SecretText& line, std::size_t stop_after = kWholeLine);

  static constexpr std::size_t kWholeLine = static_cast<std::size_t>(-1);

 private:
  static constexpr std::size_t kChunkBytes = 65'536;

  // Reads what comes next; false at the end of input (or a read error), or
  // once the input is closed.
  bool fill();
  // Waits until the input can be read (or has ended or failed, which the
  // read then says); false once the input is closed, which wins over input
  // that is also waiting.
  bool wait_for_input();

  const int fd_;
  const int closed_fd_;
  const std::size_t limit_;
  const std::function<void(bool)> waiting_;
  SecretBytes chunk_;  // bytes read and not yet handed out: [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool closed_ = false;      // the input was closed rather than ended
  bool continuing_ = false;  // the last call left its line unfinished
  bool too_long_ = false;    // the line being read is past the limit
};

}  // namespace tessaline::shell
