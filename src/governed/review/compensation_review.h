// The compensation of a runbook step command: a separate reviewed step
// command that undoes one which already ran under a grant. Before the device
// signs its request, the hosted compensation review (a snapshot of the
// compensated execution: its command review, issuance, grant packet and
// process receipt, with the reference naming it) is checked again against
// the scope, actor, step source and current conditions; the execution is
// verified through the issuance, receipt and grant checks; the device
// derives the reference itself and requires the snapshot to state exactly
// it. The review's digest then stands in the compensation request in place
// of the ordinary conditions digest (schema 2, with a `compensation`
// member).
//
// A review claims no authority (witness, retry, dependency unlock,
// dispatch, rollback), and a compensation never names its own command or
// proposal. Every refusal of its own is the conditions sentence; the
// sentences of the checks it calls pass through unchanged.
//
// Pure functions of values the caller owns; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/step_request.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook_compensations {

// The accepted compensation review; owns copies of everything it holds.
struct CompensationReview {
  std::string digest;                    // the compensation conditions digest
  std::string source_conditions_digest;  // the compensated step's own conditions digest
  std::string source_state_digest;
  Json source;                    // the compensation command's step Source
  Json compensation;              // the derived CompensationReference
  std::uint64_t observed_at = 0;  // the snapshot's observation time, Unix seconds
};

// What one review reads; every member is borrowed.
struct CompensationInputs {
  const Json& compensation;  // the review {snapshot, digest}
  const policy::Scope& scope;
  std::string_view actor_id;
  const Json& source;  // the compensation command's step Source as the JSON object
  std::string_view source_state_digest;
  std::string_view source_conditions_digest;
  const Json& devices;  // the workspace device list
  std::uint64_t now = 0;
};

Result<CompensationReview> review_runbook_compensation(const CompensationInputs& inputs);

// The plain version 1 step preparation record of a compensated preparation
// (schema 2, 14 members) that agrees with the review and `source` while the
// review is at most 120 seconds old.
Result<Json> serialize_runbook_compensation(const CompensationReview& review,
                                            const Json& preparation, const Json& source,
                                            std::uint64_t now);

// Turns a built version 1 request of the review's source into the version
// 2 compensation request; the request is changed only once every check
// passed.
Result<void> build_runbook_compensation_source(const CompensationReview& review, Json& request,
                                               std::uint64_t now);

// The step request builder with the compensation around it: the version 1
// request without a review, the version 2 compensation request with one
// (whose `inputs.preparation` is then the compensated preparation).
[[nodiscard]] Result<Json> build_runbook_command_request(
    const terminal_runbook::StepRequestInputs& inputs, const CompensationReview* compensation);

}  // namespace tessaline::terminal_runbook_compensations
