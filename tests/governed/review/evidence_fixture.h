// One earlier step command that really ran, with the hosted records of its
// result: a command review signed by the run's device key for the given
// step source, the grant it ran under bound to that review (the run's
// fixture derives everything else from it), the run through the dispatch
// worker, the process receipt and the service's result evidence review
// with an acceptance record that states exactly what the receipt shows.
// A test changes one member and reseals the acceptance digest.
//
// Not thread-safe: one test drives it from one thread.
#pragma once

#include <array>
#include <string>

#include "src/records/record_reader.h"
#include "tests/governed/review/command_review_fixture.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_dependencies::fixture {

// The run's receipt arrives at kRunbookPreparedAt; the evidence is observed
// a little later.
inline constexpr std::uint64_t kEvidenceObservedAt = test_support::kRunbookPreparedAt + 7;

// The key the run's fixture holds (its seed is 0x40, 0x41, ...).
inline terminal_identity::DeviceKey run_key() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return *terminal_identity::DeviceKey::from_seed(seed);
}

inline Json signed_command_review(const Json& source) {
  Json command = command_review();
  command["record"]["request"]["source"] = source;
  reseal(command, run_key());
  return command;
}

struct AcceptedEvidence {
  explicit AcceptedEvidence(const Json& step_source)
      : source(step_source),
        command(signed_command_review(step_source)),
        run_fixture([this](policy::runbook::Grant& g) { bind_grant(g); }),
        run(test_support::run_runbook_test_dispatch(run_fixture, temp.path() / "grant")) {}

  Json source;
  Json command;
  test_support::RunbookGrantFixture run_fixture;
  test_support::TempDir temp;
  test_support::RunbookRun run;

  Json receipt_packet() const { return test_support::process_outcome_receipt(run_fixture, run); }

  Json acceptance_record() const {
    const Json packet = receipt_packet();
    const Json& receipt = packet["receipt"];
    return {{"schema_version", 1},
            {"kind", "terminal_runbook_result_evidence_acceptance"},
            {"tenant_id", kScope.tenant_id},
            {"workspace_id", kScope.workspace_id},
            {"review_id", "7d3a5c9e-1b2f-4a6c-8e0d-2f4b6a8c0e1d"},
            {"request_id", "8e4b6d0f-2c3a-4b7d-9f1e-3a5c7b9d1f2e"},
            {"source", source},
            {"requester_id", "user-1"},
            {"reviewer_id", "reviewer-1"},
            {"reviewer_epoch", 1},
            {"delegation_id", nullptr},
            {"proposal_id", command["record"]["request"]["diagnostic"]["selection"]["proposal_id"]},
            {"review_digest", command["digest"]},
            {"grant_id", receipt["grant_id"]},
            {"grant_digest", receipt["grant_digest"]},
            {"process_receipt_digest", packet["digest"]},
            {"proof_digest", receipt["proof_digest"]},
            {"operation_id", receipt["operation_id"]},
            {"consumption_id", receipt["consumption_id"]},
            {"device_id", receipt["device_id"]},
            {"outcome", "succeeded"},
            {"observation_basis", "device_report_only"},
            {"accepted_at", test_support::kRunbookPreparedAt + 1},
            {"independent_process_witness", false},
            {"procedure_completion_authorized", false},
            {"execution_retry_authorized", false},
            {"dependency_unlock_authorized", false}};
  }

  static Json acceptance(const Json& record, const char* status = "current") {
    return {{"record", record}, {"digest", digest(record)}, {"status", status}};
  }

  Json evidence(const Json& acceptance_value,
                std::uint64_t observed_at = kEvidenceObservedAt) const {
    const Json review = {
        {"schema_version", 1},
        {"kind", "runbook_result_evidence_review"},
        {"tenant_id", kScope.tenant_id},
        {"workspace_id", kScope.workspace_id},
        {"actor_id", "user-1"},
        {"source", source},
        {"proposal_id", command["record"]["request"]["diagnostic"]["selection"]["proposal_id"]},
        {"review_digest", command["digest"]},
        {"observed_at", observed_at},
        {"grant_packet", run_fixture.grant_packet_value()},
        {"process_receipt", receipt_packet()},
        {"acceptance", acceptance_value},
        {"can_accept", false},
        {"independent_process_witness", false},
        {"procedure_completion_authorized", false},
        {"execution_retry_authorized", false},
        {"dependency_unlock_authorized", false}};
    return {
        {"command", command}, {"issuance", run_fixture.grant_request_view()}, {"review", review}};
  }
  Json evidence() const { return evidence(acceptance(acceptance_record())); }

  // The workspace device list with the run's key active (or `status`).
  Json devices(const char* status = "active") const {
    return {{"devices",
             {{{"tenant_id", kScope.tenant_id},
               {"workspace_id", kScope.workspace_id},
               {"device_id", run_fixture.verified.grant.device_id},
               {"owner_id", "user-1"},
               {"algorithm", "Ed25519"},
               {"public_key", run_fixture.key.public_key_text()},
               {"status", status}}}}};
  }

 private:
  // The grant of exactly the reviewed command: its parties, review, step,
  // target and policy, with counters, approvals and digests in their form.
  void bind_grant(policy::runbook::Grant& g) const {
    const Json& record = command["record"];
    const Json& request = record["request"];
    const Json& diagnostic_request = request["diagnostic"];
    const Json& diagnostic = record["diagnostic"];
    g.tenant_id = kScope.tenant_id;
    g.workspace_id = kScope.workspace_id;
    g.requester_id = "user-1";
    g.device_id = diagnostic_request["device_id"];
    g.session_id = diagnostic_request["session_id"];
    g.proposal_id = diagnostic_request["selection"]["proposal_id"];
    g.review_digest = command["digest"];
    g.command_digest = diagnostic["command_digest"];
    g.source = *records::read_json_value<policy::Source>(source);
    g.source_state_digest = request["source_state_digest"];
    g.conditions_digest = request["conditions_digest"];
    g.target_binding_id = diagnostic["target"]["binding_id"];
    g.accepted_revision_id = diagnostic["target"]["accepted_revision_id"];
    g.policy_revision_id = diagnostic["policy"]["revision_id"];
    g.policy_digest = diagnostic["policy"]["digest"];
    g.policy_generation = diagnostic["policy"]["generation"];
    g.config_digest = diagnostic["profile"]["config"]["digest"];
    g.requester_epoch = g.target_generation = g.trust_version = g.device_epoch = 1;
    g.required_approvers = 1;
    g.approvals = {{"9f5c7e1a-3d4b-4c8e-8a2f-4b6d8f0a2c3e", std::string(64, '5')}};
    g.issuer_id = "issuer-1";
    g.rules_digest = std::string(64, '1');
    g.registry_digest = std::string(64, '2');
    g.trust_digest = std::string(64, '3');
  }
};

}  // namespace tessaline::terminal_runbook_dependencies::fixture
