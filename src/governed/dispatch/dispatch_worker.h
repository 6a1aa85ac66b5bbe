// The dispatch worker of a consumed runbook step command: the last gate
// before the runbook command adapter (cancellation, account, dispatch
// deadline, the journal at consumed, the dispatch window), the adapter
// itself, the journaled finish and the device-signed outcome. The adapter
// is a platform service this platform lacks: `run_runbook_dispatch_adapter`
// releases what it is given and refuses with "The finite diagnostic adapter
// is unavailable on this platform.", and tests put an adapter of their own
// behind the interface. A platform adapter records the dispatch boundary
// and the start of the process in the journal it is lent.
//
// Thread-safety: `consume_runbook_dispatch` is the body of one blocking
// task and owns the dispatch while it runs; the cancel flag and the account
// counter are read atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/dispatch/consumption.h"
#include "src/governed/dispatch/retention.h"
#include "src/governed/proofs/report.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_runbook_dispatch {

inline constexpr std::string_view kDispatchCancelledOrChanged =
    "Command dispatch was cancelled, expired or changed identity.";

class RunbookDispatchAdapter {
 public:
  virtual ~RunbookDispatchAdapter() = default;
  // The dispatch is lent: the adapter records the boundary and start events
  // in its journal, and the caller takes the journal back to record the
  // finish once the adapter has answered.
  virtual Result<terminal_command_broker::CommandWorkerReport> run(
      terminal_command_broker::CommandDispatch& dispatch) const = 0;
};

// This platform's runbook adapter: releases the dispatch and refuses. It
// writes nothing.
Result<terminal_command_broker::CommandWorkerReport> run_runbook_dispatch_adapter(
    terminal_command_broker::CommandDispatch& dispatch);

const RunbookDispatchAdapter& system_runbook_dispatch_adapter();

struct DispatchWorkerOptions {
  const terminal_identity::DeviceKey& key;
  std::string_view operation_id;
  terminal_command_broker::CancelFlag cancel;
  std::shared_ptr<const std::atomic<std::uint64_t>> account;  // the API client's counter
  std::uint64_t captured_generation = 0;
  const Clock& clock = system_clock();
  const RunbookDispatchAdapter& adapter = system_runbook_dispatch_adapter();
  const terminal_runbook_process_retention::ProcessProofRetention& retention =
      terminal_runbook_process_retention::system_process_proof_retention();
};

// Runs the consumed dispatch through the gate and the adapter, journals
// the adapter's outcome as the finish, and yields the report and the
// device-signed process proof (evaluate_runbook_outcome).
Result<terminal_runbook_outcome::ProcessOutcome> consume_runbook_dispatch(
    RunbookDispatch& dispatch, const RunbookDispatchToken& token,
    const DispatchWorkerOptions& options);

}  // namespace tessaline::terminal_runbook_dispatch
