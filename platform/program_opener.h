// Opening an application through the opener program with a whole argument
// vector (never a shell string), judged like the URL opener by its exit
// status: the same spawn (posix_spawn, standard streams on /dev/null,
// every signal at its default and none blocked) and the same wait, in
// 20 ms polls, at most the limit for an exit status of 0.
//
// Thread-safety: as the URL opener's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/url_opener.h"

namespace tessaline::platform {

class ProgramOpener {
 public:
  virtual ~ProgramOpener() = default;
  // The program with exactly these arguments, or nothing when it cannot be
  // started.
  virtual std::unique_ptr<OpenerLaunch> start(std::span<const std::string> arguments) = 0;
};

// The opener program at `program` (an absolute path).
std::shared_ptr<ProgramOpener> make_spawn_program_opener(std::string program);

OpenResult open_program_and_wait(ProgramOpener& opener, std::span<const std::string> arguments,
                                 const std::function<bool()>& still_wanted,
                                 std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tessaline::platform
