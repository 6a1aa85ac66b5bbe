// The records of one reviewed batch that both libraries hold: the frozen
// plan (`batch::Plan` of `batch::Target`s), the batch state's records
// (`batch::Phase`, `Outcome`, `StopReason`, `Stop`, `TargetReport`,
// `TargetState`, `batch::Snapshot`) and the verified grant and consumption
// facts bound to a target (`GrantBinding`, `ConsumptionBinding`). Types and
// writers; the main library reads the plan through its record tables.
//
// Writers emit the members in declaration order and every absent optional
// as null (never left out): plan, snapshot and binding digests are taken
// over the canonical text of these values.
// Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "terminal-policy/src/records/batch_context.h"

namespace tessaline::policy {

namespace batch {

struct Target {
  std::string target_id;
  std::string asset_id;
  std::string session_id;
  std::string binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  std::string expected_output_digest;
  std::uint8_t stage = 0;  // 0 canary, 1 small batch, 2 remainder

  friend bool operator==(const Target&, const Target&) = default;
};

struct Plan {
  std::uint32_t schema_version = 0;
  std::string kind;  // "terminal_batch_plan"
  std::string tenant_id;
  std::string workspace_id;
  std::string batch_id;
  std::string requester_id;
  std::string device_id;
  std::uint8_t concurrency = 0;
  std::uint64_t target_timeout_seconds = 0;
  std::uint64_t stage_timeout_seconds = 0;
  bool automatic_retry = false;
  std::vector<std::string> exclusions;
  std::vector<Target> targets;  // one per proposal, in selection order

  friend bool operator==(const Plan&, const Plan&) = default;
};

enum class Phase { ready, running, paused, stopped, complete };
enum class Outcome { succeeded, failed, timed_out, cancelled, spawn_failed, unknown };
enum class StopReason {
  target_timeout,
  stage_timeout,
  divergence,
  authority_changed,
  failed,
  uncertain,
  cancelled
};

std::string_view phase_text(Phase phase);
std::string_view outcome_text(Outcome outcome);
std::string_view stop_reason_text(StopReason reason);

struct Stop {
  std::uint8_t stage = 0;
  std::optional<std::uint64_t> target;  // position in the plan; none for a whole stage
  StopReason reason = StopReason::uncertain;
  std::uint64_t at = 0;

  friend bool operator==(const Stop&, const Stop&) = default;
};

struct TargetReport {
  std::string target_id;
  std::string grant_id;
  Outcome outcome = Outcome::unknown;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;

  friend bool operator==(const TargetReport&, const TargetReport&) = default;
};

struct TargetState {
  std::optional<std::string> grant_id;
  std::optional<std::string> grant_digest;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> consumption_id;
  std::optional<std::string> consumption_digest;
  std::optional<std::uint64_t> dispatch_deadline;
  std::optional<std::uint64_t> dispatch_boundary_at;
  bool launch_forbidden = false;
  std::optional<std::uint64_t> claimed_at;
  std::optional<std::uint64_t> deadline;
  std::optional<std::uint64_t> stage_deadline;
  std::optional<std::uint64_t> started_at;
  std::optional<Outcome> outcome;
  std::optional<TargetReport> report;
  std::optional<std::uint64_t> reported_at;
  bool deadline_elapsed = false;
  bool gate_passed = false;

  friend bool operator==(const TargetState&, const TargetState&) = default;
};

struct Snapshot {
  std::uint32_t schema_version = 1;
  std::string plan_digest;
  std::uint8_t stage = 0;
  Phase phase = Phase::ready;
  std::optional<Stop> stop;
  std::vector<TargetState> targets;  // plan order
  bool dispatch_authorized = false;
  bool execution_retry_authorized = false;
  bool process_effects_attested = false;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Json to_json(const Target& target);
Json to_json(const Plan& plan);
Json to_json(Phase phase);
Json to_json(Outcome outcome);
Json to_json(StopReason reason);
Json to_json(const Stop& stop);
Json to_json(const TargetReport& report);
Json to_json(const TargetState& state);
Json to_json(const Snapshot& snapshot);

}  // namespace batch

// A verified command grant bound to a batch target.
struct GrantBinding {
  std::optional<BatchContext> batch;
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string session_id;
  std::string grant_id;
  std::string grant_digest;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  std::string binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::uint64_t expires_at = 0;

  friend bool operator==(const GrantBinding&, const GrantBinding&) = default;
};

// A verified consumption of a grant bound to a batch target.
struct ConsumptionBinding {
  std::optional<BatchContext> batch;
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string grant_id;
  std::string grant_digest;
  std::string command_digest;
  std::string consumption_id;
  std::string digest;
  std::uint64_t dispatch_deadline = 0;

  friend bool operator==(const ConsumptionBinding&, const ConsumptionBinding&) = default;
};

Json to_json(const GrantBinding& binding);
Json to_json(const ConsumptionBinding& binding);

}  // namespace tessaline::policy
