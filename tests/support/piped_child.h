// A child process with its standard input and output on pipes, read line by
// line with a time limit: the standalone peers and `tessaline --headless` as
// the whole-program tests drive them. Killed (SIGTERM) and reaped when it
// goes. Also the Base64 decoder for the headless runner's channel lines.
//
// One owner thread; not shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::testing {

class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> argv);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool running() const { return pid_ > 0; }
  void write_line(const std::string& line);
  // The next line, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void close_input();
  // Waits for the exit: its status, or -1 when it did not exit normally.
  int wait_exit();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;  // read and not yet returned
};

// The bytes of standard Base64 text (decoding stops at the first character
// outside the alphabet, such as padding).
std::string decode_base64(const std::string& text);

}  // namespace tessaline::testing
