// Stand-ins for the platform adapters this platform lacks, so that tests
// reach the steps after them: a printf inspection that yields a fixed
// digest (or a fixed failure), and a command adapter that keeps every
// dispatch it is given and answers with a fixed report (or failure).
//
// Not thread-safe: one test drives a double from one thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/printf_diagnostic.h"
#include "src/terminal_command_broker/command_adapter.h"

namespace tessaline::testing {

class FixedPrintfDiagnostic final : public platform::PrintfDiagnostic {
 public:
  explicit FixedPrintfDiagnostic(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> inspect() const override {
    ++inspections;
    return answer_;
  }
  mutable int inspections = 0;

 private:
  Result<std::string> answer_;
};

class RecordingCommandAdapter final : public terminal_command_broker::CommandAdapter {
 public:
  explicit RecordingCommandAdapter(Result<terminal_command_broker::CommandWorkerReport> answer)
      : answer_(std::move(answer)) {}
  Result<terminal_command_broker::CommandWorkerReport> run(
      terminal_command_broker::CommandDispatch dispatch) const override {
    dispatches.push_back(std::move(dispatch));
    return answer_;
  }
  mutable std::vector<terminal_command_broker::CommandDispatch> dispatches;

 private:
  Result<terminal_command_broker::CommandWorkerReport> answer_;
};

}  // namespace tessaline::testing
