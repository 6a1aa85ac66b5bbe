/*
 * Supplies a file layer whose hook sees each step, logs it and then looks for a rule that makes it
 * fail or kills the process. Tests add rules and read the log through the same mutex-guarded state
 * that the hook uses, so both may happen while other threads write.
 */
#include "tests/support/file_faults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace tessaline::test_support {

using platform::file_io::Fault;
using platform::file_io::FileOp;
using platform::file_io::FileStep;

// A path takes precedence over a descriptor, whose name is read from its link under /proc. With
// neither, or when the link cannot be read, the name is empty, and then only rules without a name
// can match.
std::string step_file_name(const FileStep& step) {
  if (step.path != nullptr) return step.path->filename().string();
  if (step.fd < 0) return {};
  std::error_code error;
  const auto target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(step.fd), error);
  return error ? std::string() : target.filename().string();
}

std::string without_blocking(const std::function<std::string()>& step) {
  auto answer = std::async(std::launch::async, step);
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the step blocked";
    // Returning would not help: the future of std::async waits in its destructor for the blocked
    // thread. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  return answer.get();
}

// The hook captures a share of the state and not this object, so the state lives as long as the
// hook does. state_ is declared before io_ and is therefore set when the capture copies it.
FileFaults::FileFaults()
    : state_(std::make_shared<State>()), io_([state = state_](const FileStep& step) -> Fault {
        const std::string name = step_file_name(step);
        bool kill = false;
        Fault fault;
        {
          std::lock_guard hold(state->mutex);
          // Logged before the rules are tried, so a step that is made to fail still appears in the
          // log.
          state->log.emplace_back(step.op, name);
          for (Rule& rule : state->rules) {
            if (rule.match.op != step.op) continue;
            if (!rule.match.name.empty() && rule.match.name != name) continue;
            // The count goes on after a hit, so such a rule fires once: with occurrence 2, the
            // counts 1, 2, 3 give no, yes, no. A rule for every step skips the counting.
            const bool hit = rule.every || ++rule.seen == rule.match.occurrence;
            if (!hit) continue;
            kill = rule.kill;
            fault = Fault{rule.error, rule.written};
            break;
          }
        }
        if (kill) ::raise(SIGKILL);
        return fault;
      }) {}

void FileFaults::fail_at(Match match, int error, std::uint64_t written) {
  std::lock_guard hold(state_->mutex);
  state_->rules.push_back(Rule{std::move(match), 0, false, false, error, written});
}

void FileFaults::fail_every(FileOp op, std::string name, int error) {
  std::lock_guard hold(state_->mutex);
  state_->rules.push_back(Rule{Match{op, std::move(name), 1}, 0, true, false, error, 0});
}

void FileFaults::kill_at(Match match) {
  std::lock_guard hold(state_->mutex);
  state_->rules.push_back(Rule{std::move(match), 0, false, true, 0, 0});
}

void FileFaults::clear() {
  std::lock_guard hold(state_->mutex);
  state_->rules.clear();
}

std::vector<std::string> FileFaults::log() const {
  std::lock_guard hold(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [op, name] : state_->log)
    out.push_back(std::string(platform::file_io::op_name(op)) + " " + name);
  return out;
}

std::vector<std::string> FileFaults::log_of(std::initializer_list<FileOp> ops) const {
  std::lock_guard hold(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [op, name] : state_->log) {
    for (const FileOp wanted : ops) {
      if (op == wanted) out.push_back(std::string(platform::file_io::op_name(op)) + " " + name);
    }
  }
  return out;
}

void FileFaults::clear_log() {
  std::lock_guard hold(state_->mutex);
  state_->log.clear();
}

}  // namespace tessaline::test_support
