// The command adapter: the platform service that launches one approved
// governed command under its grant and reports how it ended. The native
// command worker hands it the dispatch (the command's open journal, which
// ends with its consumed event, the authorised operation request, the grant
// and consumption ids, the dispatch deadline, the command's cancel flag and
// the API client's account counter with the generation captured when the
// command started) and gets back a `CommandWorkerReport` or a sentence; the
// adapter records the dispatch's later phases in the journal. This platform has no
// adapter: `run_command_adapter` releases the dispatch and refuses. Tests
// put an adapter of their own behind the interface to reach what follows a
// dispatch.
//
// Thread-safety: an adapter may run dispatches from any thread. Blocking:
// `run` is the body of a blocking-pool task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/journal/storage.h"
#include "src/records/enum_vocab.h"
#include "terminal-policy/src/records/request.h"

namespace tessaline::terminal_command_broker {

// How one dispatched command ended, as the worker reports it.
struct CommandWorkerReport {
  terminal_command_journal::Outcome outcome = terminal_command_journal::Outcome::unknown;
  std::string code;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
  std::optional<std::string> public_output;

  friend bool operator==(const CommandWorkerReport&, const CommandWorkerReport&) = default;
};

// The grant flow's dispatch authorization, which the worker completes with
// the shares below and moves into the adapter; the adapter owns it from then
// on.
struct CommandDispatch {
  terminal_command_journal::CommandJournal journal;
  policy::boundary::Request request;  // the authorised operation request
  std::string grant_id;
  std::string consumption_id;
  std::uint64_t dispatch_deadline = 0;  // Unix seconds; nothing starts at or after it
  CancelFlag cancel;                    // set by a cancellation at any time
  std::shared_ptr<const std::atomic<std::uint64_t>> account;  // the API client's counter
  std::uint64_t account_generation = 0;                       // its value when the command started
};

class CommandAdapter {
 public:
  virtual ~CommandAdapter() = default;
  virtual Result<CommandWorkerReport> run(CommandDispatch dispatch) const = 0;
};

// This platform's adapter body: releases the dispatch (its shares of the
// cancel flag and of the account counter go with it) and fails with "The
// finite diagnostic adapter is unavailable on this platform.". No process
// is started.
Result<CommandWorkerReport> run_command_adapter(CommandDispatch dispatch);

// The adapter whose run is run_command_adapter.
const CommandAdapter& system_command_adapter();

}  // namespace tessaline::terminal_command_broker
