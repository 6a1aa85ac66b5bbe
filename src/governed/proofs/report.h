// The two records terminal_runbook_execute answers with: the execution
// report of one runbook step command ("terminal_runbook_execution_report",
// nineteen members) and the response that carries it beside the
// device-signed process proof ("terminal_runbook_execution_response").
// Reports built here say what the device cannot vouch for: the outcome is
// always "unknown" and the code names the uncertainty; a report with an
// observed outcome comes from evaluate_runbook_outcome.
//
// Members are written in their record order (the JSON value keeps insertion
// order), so the front end receives them as listed.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "src/governed/proofs/selection.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook_outcome {

inline constexpr std::string_view kExecutionReportKind = "terminal_runbook_execution_report";
inline constexpr std::string_view kExecutionResponseKind = "terminal_runbook_execution_response";
// The device-signed process outcome and the domain tag of its signature.
inline constexpr std::string_view kProcessOutcomeKind = "device_runbook_process_outcome";
inline constexpr std::string_view kProcessOutcomeTag = "varex-device-runbook-process-outcome-v1";

// The status codes of a report without an observed outcome.
inline constexpr std::string_view kRetainedMetadataNoReplay = "retained_metadata_no_replay";
inline constexpr std::string_view kConsumptionOrFinalAuthorityUncertain =
    "consumption_or_final_authority_uncertain";
inline constexpr std::string_view kDispatchAuthorityExpired = "dispatch_authority_expired";
inline constexpr std::string_view kDispatchOutcomeUncertain = "dispatch_outcome_uncertain";

// Whether a report's code may stand beside its observed outcome:
// "succeeded" beside "succeeded"; "failed", "output_limit" or
// "unexpected_public_output" beside "failed"; "timed_out" and "cancelled"
// beside themselves. Never for "unknown" or any other outcome.
bool code_fits_outcome(std::string_view outcome, std::string_view code);

// The report and the process proof of one observed outcome.
struct ProcessOutcome {
  Json report;
  Json process_proof;
};

// The report of the execution of `selection` in `scope` with the outcome
// "unknown" and `code`; `consumption_id` null when none is given, the exit
// code, output digest and public output null, every claim false.
Json runbook_execution_report(const policy::Scope& scope,
                              const terminal_runbook_broker::Selection& selection,
                              std::optional<std::string_view> consumption_id,
                              std::string_view code);

// The response of a report without a process proof (`process_proof` null).
Json runbook_execution_report_response(Json report);

// The response of an observed outcome.
Json runbook_execution_response(ProcessOutcome outcome);

}  // namespace tessaline::terminal_runbook_outcome
