// The device-signed outcome of one dispatched runbook step command. Once
// the adapter reported how the process ended, `evaluate_runbook_outcome`
// proves the journal is exactly the six-phase history of this dispatch and
// the adapter's result agrees with what the journal recorded and with the
// review marker literal the approved command prints; only then does it
// sign the "device_runbook_process_outcome", and it returns the report and
// the process proof only after the proof was handed to retention.
//
// The observation check (the device key is the dispatch's, the operation id
// a canonical UUID, the account unchanged) runs before the work and again
// after each encoding, the signature and the retention, so an account that
// changes at any of those points discards the work.
//
// Thread-safety: runs on the caller's blocking task; it takes no lock and
// reads the account counter atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/command_broker/command_adapter.h"
#include "src/governed/dispatch/consumption.h"
#include "src/governed/dispatch/retention.h"
#include "src/governed/proofs/report.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_runbook_outcome {

inline constexpr std::string_view kObservationUnavailable =
    "The original source process observation is unavailable.";

// What the observation check reads; nothing here is owned.
struct OutcomeObservation {
  const terminal_identity::DeviceKey& key;
  std::string_view operation_id;
  const std::atomic<std::uint64_t>& account;  // the API client's generation counter
  std::uint64_t captured_generation = 0;      // its value when the command started
};

// Success when the flag is set, else the observation sentence.
Result<void> observation_unavailable_error(bool flag);

// The observation check of a dispatch.
Result<void> process_observation_unavailable(
    const terminal_runbook_dispatch::RunbookDispatch& dispatch,
    const OutcomeObservation& observation);

// The `at` of the fourth entry's data (the dispatch boundary), or the
// observation sentence when it is no non-negative integer.
Result<std::uint64_t> dispatch_boundary_time(std::span<const Json> entries);

// The report and the process proof of the adapter's result, or the first
// failure: the observation sentence for anything that does not match; the
// journal checks', the canonical writer's and the retention's sentences
// unchanged.
Result<ProcessOutcome> evaluate_runbook_outcome(
    const terminal_runbook_dispatch::RunbookDispatch& dispatch,
    const terminal_runbook_dispatch::RunbookDispatchToken& token,
    terminal_command_broker::CommandWorkerReport result, const OutcomeObservation& observation,
    const terminal_runbook_process_retention::ProcessProofRetention& retention);

}  // namespace tessaline::terminal_runbook_outcome
