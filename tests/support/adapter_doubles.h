// Stand-ins for the platform adapters this platform lacks, so that tests
// reach the steps after them: a printf inspection that yields a fixed
// digest (or a fixed failure), a command adapter that records the
// dispatch's phases in its open journal (dispatch_boundary, started and,
// with a report, finished), keeps every dispatch it is given and answers
// with a fixed report (or failure), a dispatch journal service that opens
// each journal in one directory, a runbook adapter that journals the
// dispatch boundary and the start before it answers, and a process proof
// retention that keeps what passed its checks.
//
// Not thread-safe: one test drives a double from one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "platform/file_io.h"
#include "platform/printf_diagnostic.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/dispatch/dispatch_worker.h"
#include "src/governed/dispatch/retention.h"
#include "src/governed/journal/dispatch_journal.h"
#include "tests/support/journal_fixture.h"

namespace tessaline::test_support {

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
    if (!dispatch.journal.state.events.empty()) record_phases(dispatch.journal);
    dispatches.push_back(std::move(dispatch));
    return answer_;
  }
  mutable std::vector<terminal_command_broker::CommandDispatch> dispatches;
  // The first append the journal refused, if any.
  mutable std::optional<std::string> journal_refusal;

 private:
  // At the consumed event's time, so each phase lies within the dispatch
  // window.
  void record_phases(terminal_command_journal::CommandJournal& journal) const {
    const std::uint64_t at = journal.state.events.back().data.at;
    std::vector<terminal_command_journal::EventData> phases = {boundary_data(at), started_data(at)};
    if (answer_)
      phases.push_back(
          finished_data(at, answer_->outcome, answer_->exit_code, answer_->output_digest));
    for (auto& phase : phases) {
      auto appended = terminal_command_journal::append_command_journal_event(journal, phase);
      if (!appended && !journal_refusal) journal_refusal = appended.error().message;
    }
  }

  Result<terminal_command_broker::CommandWorkerReport> answer_;
};

// After the checks every opener makes, creates the journal in `directory`
// with its received event at `at` (or, given a clock, at its reading when
// the journal is opened), through `files`.
class DirectoryJournalOpener final : public terminal_command_journal::DispatchJournalOpener {
 public:
  DirectoryJournalOpener(
      std::filesystem::path directory, std::uint64_t at,
      const platform::file_io::FileIo& files = platform::file_io::system_file_io())
      : directory_(std::move(directory)), at_(at), files_(&files) {}
  DirectoryJournalOpener(std::filesystem::path directory, const Clock& clock)
      : directory_(std::move(directory)), clock_(&clock) {}
  Result<terminal_command_journal::CommandJournal> open(
      terminal_command_journal::Binding binding,
      std::optional<terminal_command_journal::RunbookContext> context) const override {
    TRY(terminal_command_journal::check_dispatch_journal_request(binding, context));
    const std::uint64_t at = clock_ ? TRY(current_unix_time(*clock_)) : at_;
    return terminal_command_journal::begin_command_journal(directory_, std::move(binding),
                                                           std::move(context), at, *files_);
  }

 private:
  std::filesystem::path directory_;
  std::uint64_t at_ = 0;
  const Clock* clock_ = nullptr;                                                   // not owned
  const platform::file_io::FileIo* files_ = &platform::file_io::system_file_io();  // not owned
};

// Journals dispatch_boundary and started (process 4242) at `at`, keeps the
// dispatch, then answers with `answer`.
class JournalingRunbookAdapter final : public terminal_runbook_dispatch::RunbookDispatchAdapter {
 public:
  JournalingRunbookAdapter(Result<terminal_command_broker::CommandWorkerReport> answer,
                           std::uint64_t at)
      : answer_(std::move(answer)), at_(at) {}
  Result<terminal_command_broker::CommandWorkerReport> run(
      terminal_command_broker::CommandDispatch& dispatch) const override {
    dispatches.push_back(dispatch);
    terminal_command_journal::CommandJournal& journal = dispatch.journal;
    terminal_command_journal::EventData boundary;
    boundary.phase = terminal_command_journal::Phase::dispatch_boundary;
    boundary.at = at_;
    TRY(terminal_command_journal::append_command_journal_event(journal, std::move(boundary)));
    terminal_command_journal::EventData started;
    started.phase = terminal_command_journal::Phase::started;
    started.at = at_;
    started.process_id = 4242;
    TRY(terminal_command_journal::append_command_journal_event(journal, std::move(started)));
    return answer_;
  }
  mutable std::vector<terminal_command_broker::CommandDispatch> dispatches;

 private:
  Result<terminal_command_broker::CommandWorkerReport> answer_;
  std::uint64_t at_;
};

// Runs the checks before retention and keeps the canonical proof of every
// proof that passed them.
class KeepingProcessProofRetention final
    : public terminal_runbook_process_retention::ProcessProofRetention {
 public:
  Result<void> retain(const terminal_runbook_dispatch::RunbookDispatch& dispatch,
                      const terminal_runbook_dispatch::RunbookDispatchToken& token,
                      const Json& process_proof) const override {
    kept.push_back(TRY(terminal_runbook_process_retention::check_process_retention(dispatch, token,
                                                                                   process_proof)));
    return {};
  }
  mutable std::vector<std::string> kept;
};

}  // namespace tessaline::test_support
