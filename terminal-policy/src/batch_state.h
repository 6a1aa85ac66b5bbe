// The state machine of one running batch: the validated plan and, for each
// target, its way from grant through consumption, dispatch boundary and
// start to its report; the current stage, the phase and the batch's one
// stop. Every operation first advances the state to the time it is given
// (which may time out the stage or targets), then checks its own guard and
// changes the state. The same state, arguments and clock always give the
// same result, so a journal replayed on a fresh state reproduces every
// snapshot byte for byte.
//
// A BatchState has no lock; the caller applies one operation at a time.
// The functions keep no state of their own and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::policy {

struct BatchState {
  batch::Plan plan;
  std::string plan_digest;
  std::string review_digest;
  std::vector<std::optional<BatchContext>> batch_contexts;  // one per plan target
  std::vector<batch::TargetState> targets;                  // one per plan target
  std::uint8_t stage = 0;                                   // 3 once the last stage is done
  batch::Phase phase = batch::Phase::ready;
  std::optional<batch::Stop> stop;  // the first stop; never changes once set
  std::optional<std::uint64_t> stage_deadline;
  std::uint64_t clock = 0;  // never decreases

  friend bool operator==(const BatchState&, const BatchState&) = default;
};

Result<BatchState> create_batch_state(batch::Plan plan, std::string_view review_digest,
                                      std::uint64_t clock);
Result<void> advance_batch_clock(BatchState& state, std::uint64_t clock);
Result<std::vector<std::size_t>> select_dispatchable_batch_targets(BatchState& state,
                                                                   std::uint64_t clock);
Result<batch::Snapshot> bind_batch_target_grant(BatchState& state, std::size_t index,
                                                GrantBinding grant, std::uint64_t clock);
Result<batch::Snapshot> record_batch_consumption(BatchState& state, std::size_t index,
                                                 ConsumptionBinding consumption,
                                                 std::uint64_t clock);
Result<batch::Snapshot> record_batch_dispatch(BatchState& state, std::size_t index,
                                              std::string_view grant_id, std::uint64_t clock);
Result<batch::Snapshot> record_batch_target_started(BatchState& state, std::size_t index,
                                                    std::string_view grant_id, std::uint64_t clock);
Result<batch::Snapshot> record_batch_report(BatchState& state, batch::TargetReport report,
                                            std::uint64_t clock);
Result<batch::Snapshot> record_batch_authority_denied(BatchState& state, std::size_t index,
                                                      std::uint64_t clock);
Result<batch::Snapshot> mark_batch_target_uncertain(BatchState& state, std::size_t index,
                                                    std::uint64_t clock);
Result<batch::Snapshot> pause_batch(BatchState& state, std::uint64_t clock);
Result<batch::Snapshot> resume_batch(BatchState& state, std::uint64_t clock);
Result<batch::Snapshot> stop_batch(BatchState& state, std::uint64_t clock);
batch::Snapshot snapshot_batch_state(const BatchState& state);

GrantBinding batch_grant_facts(const VerifiedGrant& verified);
ConsumptionBinding batch_consumption_facts(const VerifiedConsumption& verified);

}  // namespace tessaline::policy
