// A file layer with a seam for tests: it keeps a log of every step ("op
// name", the name being the file name of the step's path or of its open
// file) and fails or kills the process at chosen steps.
//
// Thread-safe: sessions write from their own threads while a test reads the
// log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace tessaline::test_support {

class FileFaults {
 public:
  // The `occurrence`-th step (counted from 1, from now on) of `op` on a file
  // named `name` (any file when empty).
  struct Match {
    platform::file_io::FileOp op;
    std::string name;
    int occurrence = 1;
  };

  FileFaults();

  // That step fails with `error`; a failing write first writes `written`
  // of its bytes.
  void fail_at(Match match, int error, std::uint64_t written = 0);
  // Every step of `op` on `name` fails with `error` from now on.
  void fail_every(platform::file_io::FileOp op, std::string name, int error);
  // The process dies of SIGKILL just before that step.
  void kill_at(Match match);
  // Forgets the faults (not the log).
  void clear();

  const platform::file_io::FileIo& io() const { return io_; }
  // "op name" of every step so far, in order.
  std::vector<std::string> log() const;
  // The steps of the log whose op is one of `ops`, in order.
  std::vector<std::string> log_of(std::initializer_list<platform::file_io::FileOp> ops) const;
  void clear_log();

 private:
  struct Rule {
    Match match;
    int seen = 0;
    bool every = false;
    bool kill = false;
    int error = 0;
    std::uint64_t written = 0;
  };
  struct State {
    std::mutex mutex;  // guards the rules and the log; a leaf lock
    std::vector<Rule> rules;
    std::vector<std::pair<platform::file_io::FileOp, std::string>> log;
  };

  std::shared_ptr<State> state_;
  platform::file_io::FileIo io_;
};

// The file name a step names: its path's, or its open file's.
std::string step_file_name(const platform::file_io::FileStep& step);

// Runs `step` on another thread and ends the whole program with a failure
// if it has not answered within 10 seconds: a step that blocks on a planted
// FIFO would otherwise hang the test for good.
std::string without_blocking(const std::function<std::string()>& step);

}  // namespace tessaline::test_support
