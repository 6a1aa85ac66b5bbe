// The request of one runbook step command, rebuilt on the device: the step
// preparation the hosted API sent is accepted only when every member agrees
// with what the device derives itself from the reviewed revision, the
// current procedure conditions (or, for a step with dependencies, the
// retained dependency review), the session's current accepted target and
// the published policy. The result is the version 1
// "terminal_runbook_command_request" whose signing text
// (runbook_command_request_record) the device signs.
//
// Every refusal of its own is the conditions sentence; the sentences of the
// checks it calls (source binding, scope, revision, conditions, step
// command, proposal references, canonical writer) pass through unchanged.
//
// Pure apart from the random diagnostic request id; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/dependency_review.h"
#include "src/governed/runbook/selection.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook {

// What one step request is built from; every member is borrowed.
struct StepRequestInputs {
  const policy::Scope& scope;
  std::string_view actor_id;  // the signed-in user, owner of the session binding
  std::string_view device_id;
  std::string_view session_id;
  const Selection& selection;
  const Json& revision_entry;  // the "entry" of the revision response
  const Json& preparation;     // the plain (version 1) step preparation record
  const Json& conditions;      // the procedure conditions response {snapshot, digest}
  const Json& session_target;
  const Json& policies;
  std::string_view executable_digest;  // what the printf inspection yielded
  std::uint64_t now = 0;               // Unix seconds, one reading for the whole preparation
  // Required exactly when the step has dependencies.
  const terminal_runbook_dependencies::DependencyReview* dependency_review = nullptr;
  RandomSource& random;  // the diagnostic request id
};

// The nine-member source object the reviewed revision entry implies for
// command `command_index` of the manifest step `step`; its
// source_command_digest is null past the step's commands.
Json expected_step_source(const Json& entry, const Json& step, std::uint64_t command_index);

// The version 1 request record, members in the order the device writes
// them: schema_version, kind, tenant_id, workspace_id, source,
// source_state_digest, conditions_digest, conditions_observed_at,
// diagnostic.
[[nodiscard]] Result<Json> build_runbook_step_request(const StepRequestInputs& inputs);

}  // namespace tessaline::terminal_runbook
