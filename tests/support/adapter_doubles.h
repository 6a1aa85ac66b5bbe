// Stand-ins for the platform adapters this platform lacks, so that tests
// reach the steps after them: a printf inspection that yields a fixed
// digest (or a fixed failure), a command adapter that keeps every
// dispatch it is given and answers with a fixed report (or failure), and a
// dispatch journal service that opens each journal in one directory.
//
// Not thread-safe: one test drives a double from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/printf_diagnostic.h"
#include "src/terminal_command_broker/command_adapter.h"
#include "src/terminal_command_journal/dispatch_journal.h"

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

// After the checks every opener makes, creates the journal in `directory`
// with its received event at `at`, through `files`.
class DirectoryJournalOpener final : public terminal_command_journal::DispatchJournalOpener {
 public:
  DirectoryJournalOpener(
      std::filesystem::path directory, std::uint64_t at,
      const platform::file_io::FileIo& files = platform::file_io::system_file_io())
      : directory_(std::move(directory)), at_(at), files_(&files) {}
  Result<terminal_command_journal::CommandJournal> open(
      terminal_command_journal::Binding binding,
      std::optional<terminal_command_journal::RunbookContext> context) const override {
    TRY(terminal_command_journal::check_dispatch_journal_request(binding, context));
    return terminal_command_journal::begin_command_journal(directory_, std::move(binding),
                                                           std::move(context), at_, *files_);
  }

 private:
  std::filesystem::path directory_;
  std::uint64_t at_;
  const platform::file_io::FileIo* files_;  // not owned
};

}  // namespace tessaline::testing
