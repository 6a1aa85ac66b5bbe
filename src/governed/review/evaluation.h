// The dependency review of one runbook step command: from the reviewed
// revision the device works out which earlier steps the step rests on
// (its ancestors, directly or through others), accepts or refuses the
// result evidence of every command of every ancestor, derives each
// ancestor's effective completion and whether the step's prerequisites are
// met, and then requires the hosted dependency snapshot to state exactly
// these findings, value for value and digest for digest. The result carries
// the digest of the device's own dependency conditions record, which the
// step request binds while the review is current.
//
// Every refusal of its own is the conditions sentence; the sentences of the
// checks it calls pass through unchanged.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/dependency_review.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook_dependencies {

// What one evaluation reads; every member is borrowed.
struct DependencyInputs {
  const Json& response;        // the dependencies route's {snapshot, digest}
  const Json& revision_entry;  // the "entry" of the revision response
  const policy::Scope& scope;
  std::string_view actor_id;
  const Json& source;   // the step Source being prepared, as the JSON object
  const Json& devices;  // the workspace device list
  std::uint64_t now = 0;
};

Result<DependencyReview> evaluate_runbook_dependencies(const DependencyInputs& inputs);

}  // namespace tessaline::terminal_runbook_dependencies
