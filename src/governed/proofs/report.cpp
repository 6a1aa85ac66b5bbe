/*
 * Builds the execution report and its response as JSON objects, and holds the rule for which codes
 * may stand beside an outcome. Both response builders go through one helper, so the two answers
 * differ only in the report and in whether a proof is present.
 */
#include "src/governed/proofs/report.h"

#include <utility>

#include "src/governed/runbook/records.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal_runbook_outcome {
namespace {

Json response(Json report, Json process_proof) {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["kind"] = kExecutionResponseKind;
  out["report"] = std::move(report);
  out["process_proof"] = std::move(process_proof);
  return out;
}

}  // namespace

// "failed" with "output_limit" fits, "succeeded" with "failed" does not. "unknown" falls through
// to false, so outcome_claims_fit in history.cpp cannot accept a report built below.
bool code_fits_outcome(std::string_view outcome, std::string_view code) {
  if (outcome == "failed")
    return code == "failed" || code == "output_limit" || code == "unexpected_public_output";
  if (outcome == "succeeded" || outcome == "timed_out" || outcome == "cancelled")
    return code == outcome;
  return false;
}

Json runbook_execution_report(const policy::Scope& scope,
                              const terminal_runbook_broker::Selection& selection,
                              std::optional<std::string_view> consumption_id,
                              std::string_view code) {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["kind"] = kExecutionReportKind;
  out["tenant_id"] = scope.tenant_id;
  out["workspace_id"] = scope.workspace_id;
  out["operation_id"] = selection.operation_id;
  out["device_id"] = selection.device_id;
  out["source"] = records::write_json(selection.command.source);
  out["proposal_id"] = selection.command.proposal_id;
  out["review_digest"] = selection.command.review_digest;
  out["grant_id"] = selection.grant_id;
  // A missing consumption id is written as an explicit null, not left out, because the reader in
  // history.cpp demands the exact set of nineteen members.
  out["consumption_id"] = consumption_id ? Json(*consumption_id) : Json(nullptr);
  out["outcome"] = "unknown";
  out["code"] = code;
  out["exit_code"] = nullptr;
  out["output_digest"] = nullptr;
  out["public_output"] = nullptr;
  out["retry_authorized"] = false;
  out["rollback_claimed"] = false;
  out["server_outcome_attested"] = false;
  return out;
}

Json runbook_execution_report_response(Json report) {
  return response(std::move(report), nullptr);
}

Json runbook_execution_response(ProcessOutcome outcome) {
  return response(std::move(outcome.report), std::move(outcome.process_proof));
}

}  // namespace tessaline::terminal_runbook_outcome
