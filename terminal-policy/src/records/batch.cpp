#include "terminal-policy/src/records/batch.h"

#include <array>

#include "terminal-policy/src/record_writer.h"

namespace tessaline::policy {

namespace batch {

namespace {
constexpr std::array<std::string_view, 5> kPhases = {"ready", "running", "paused", "stopped",
                                                     "complete"};
constexpr std::array<std::string_view, 6> kOutcomes = {"succeeded", "failed",       "timed_out",
                                                       "cancelled", "spawn_failed", "unknown"};
constexpr std::array<std::string_view, 7> kStopReasons = {
    "target_timeout", "stage_timeout", "divergence", "authority_changed",
    "failed",         "uncertain",     "cancelled"};
}  // namespace

std::string_view phase_text(Phase phase) {
  return kPhases[static_cast<std::size_t>(phase)];
}
std::string_view outcome_text(Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}
std::string_view stop_reason_text(StopReason reason) {
  return kStopReasons[static_cast<std::size_t>(reason)];
}

Json to_json(Phase phase) {
  return std::string(phase_text(phase));
}
Json to_json(Outcome outcome) {
  return std::string(outcome_text(outcome));
}
Json to_json(StopReason reason) {
  return std::string(stop_reason_text(reason));
}

Json to_json(const Target& t) {
  return ObjectWriter(12)
      .add("target_id", t.target_id)
      .add("asset_id", t.asset_id)
      .add("session_id", t.session_id)
      .add("binding_id", t.binding_id)
      .add("accepted_revision_id", t.accepted_revision_id)
      .add("target_generation", t.target_generation)
      .add("proposal_id", t.proposal_id)
      .add("revision", t.revision)
      .add("review_digest", t.review_digest)
      .add("command_digest", t.command_digest)
      .add("expected_output_digest", t.expected_output_digest)
      .add("stage", t.stage)
      .take();
}

Json to_json(const Plan& p) {
  return ObjectWriter(13)
      .add("schema_version", p.schema_version)
      .add("kind", p.kind)
      .add("tenant_id", p.tenant_id)
      .add("workspace_id", p.workspace_id)
      .add("batch_id", p.batch_id)
      .add("requester_id", p.requester_id)
      .add("device_id", p.device_id)
      .add("concurrency", p.concurrency)
      .add("target_timeout_seconds", p.target_timeout_seconds)
      .add("stage_timeout_seconds", p.stage_timeout_seconds)
      .add("automatic_retry", p.automatic_retry)
      .add("exclusions", text_list_json(p.exclusions))
      .add("targets", member_json(p.targets))
      .take();
}

Json to_json(const Stop& s) {
  return ObjectWriter(4)
      .add("stage", s.stage)
      .add("target", member_json(s.target))
      .add("reason", to_json(s.reason))
      .add("at", s.at)
      .take();
}

Json to_json(const TargetReport& r) {
  return ObjectWriter(5)
      .add("target_id", r.target_id)
      .add("grant_id", r.grant_id)
      .add("outcome", to_json(r.outcome))
      .add("exit_code", member_json(r.exit_code))
      .add("output_digest", member_json(r.output_digest))
      .take();
}

Json to_json(const TargetState& s) {
  return ObjectWriter(17)
      .add("grant_id", member_json(s.grant_id))
      .add("grant_digest", member_json(s.grant_digest))
      .add("grant_expires_at", member_json(s.grant_expires_at))
      .add("consumption_id", member_json(s.consumption_id))
      .add("consumption_digest", member_json(s.consumption_digest))
      .add("dispatch_deadline", member_json(s.dispatch_deadline))
      .add("dispatch_boundary_at", member_json(s.dispatch_boundary_at))
      .add("launch_forbidden", s.launch_forbidden)
      .add("claimed_at", member_json(s.claimed_at))
      .add("deadline", member_json(s.deadline))
      .add("stage_deadline", member_json(s.stage_deadline))
      .add("started_at", member_json(s.started_at))
      .add("outcome", member_json(s.outcome))
      .add("report", member_json(s.report))
      .add("reported_at", member_json(s.reported_at))
      .add("deadline_elapsed", s.deadline_elapsed)
      .add("gate_passed", s.gate_passed)
      .take();
}

Json to_json(const Snapshot& s) {
  return ObjectWriter(9)
      .add("schema_version", s.schema_version)
      .add("plan_digest", s.plan_digest)
      .add("stage", s.stage)
      .add("phase", to_json(s.phase))
      .add("stop", member_json(s.stop))
      .add("targets", member_json(s.targets))
      .add("dispatch_authorized", s.dispatch_authorized)
      .add("execution_retry_authorized", s.execution_retry_authorized)
      .add("process_effects_attested", s.process_effects_attested)
      .take();
}

}  // namespace batch

Json to_json(const GrantBinding& b) {
  return ObjectWriter(16)
      .add("batch", member_json(b.batch))
      .add("tenant_id", b.tenant_id)
      .add("workspace_id", b.workspace_id)
      .add("requester_id", b.requester_id)
      .add("device_id", b.device_id)
      .add("session_id", b.session_id)
      .add("grant_id", b.grant_id)
      .add("grant_digest", b.grant_digest)
      .add("proposal_id", b.proposal_id)
      .add("revision", b.revision)
      .add("review_digest", b.review_digest)
      .add("command_digest", b.command_digest)
      .add("binding_id", b.binding_id)
      .add("accepted_revision_id", b.accepted_revision_id)
      .add("target_generation", b.target_generation)
      .add("expires_at", b.expires_at)
      .take();
}

Json to_json(const ConsumptionBinding& b) {
  return ObjectWriter(11)
      .add("batch", member_json(b.batch))
      .add("tenant_id", b.tenant_id)
      .add("workspace_id", b.workspace_id)
      .add("requester_id", b.requester_id)
      .add("device_id", b.device_id)
      .add("grant_id", b.grant_id)
      .add("grant_digest", b.grant_digest)
      .add("command_digest", b.command_digest)
      .add("consumption_id", b.consumption_id)
      .add("digest", b.digest)
      .add("dispatch_deadline", b.dispatch_deadline)
      .take();
}

}  // namespace tessaline::policy
