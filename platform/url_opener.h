// Opening a URL in the system browser: the opener program is started with
// the URL as its only argument (an argument vector, never a shell string)
// and judged by its exit status. On this platform the program is
// "xdg-open", started through posix_spawn with its standard streams on
// /dev/null. Tests put an opener of their own behind the same interface to
// intercept the URL. An application is opened the same way through the
// program opener, with a whole argument vector.
//
// Thread-safety: an opener may start programs from any thread; a launch
// belongs to the one thread that waits on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::platform {

// One started opener program.
class OpenerLaunch {
 public:
  enum class State { running, succeeded, failed, unknown };
  virtual ~OpenerLaunch() = default;
  // Whether the program has exited, and how; `unknown` when the question
  // itself fails.
  virtual State poll() = 0;
  // Stops a program still running and reaps it.
  virtual void stop() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The started program, or nothing when it cannot be started.
  virtual std::unique_ptr<OpenerLaunch> start(std::string_view url) = 0;
};

// The opener program at `program` (an absolute path).
std::shared_ptr<UrlOpener> make_spawn_url_opener(std::string program = "/usr/bin/xdg-open");

enum class OpenResult { opened, not_started, failed, abandoned };

// Starts the opener and waits, polling every 20 ms, at most `limit` for an
// exit status of 0. `still_wanted` is asked before each poll; once it says
// no, or the limit passes, the program is stopped and reaped.
OpenResult open_url_and_wait(UrlOpener& opener, std::string_view url,
                             const std::function<bool()>& still_wanted,
                             std::chrono::milliseconds limit = std::chrono::seconds(3));

class ProgramOpener {
 public:
  virtual ~ProgramOpener() = default;
  // The program with exactly these arguments, or nothing when it cannot be
  // started.
  virtual std::unique_ptr<OpenerLaunch> start(std::span<const std::string> arguments) = 0;
};

// The opener program at `program` (an absolute path).
std::shared_ptr<ProgramOpener> make_spawn_program_opener(std::string program);

// The same spawn and wait as `open_url_and_wait`, over the whole argument
// vector.
OpenResult open_program_and_wait(ProgramOpener& opener, std::span<const std::string> arguments,
                                 const std::function<bool()>& still_wanted,
                                 std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tessaline::platform
