// The result of a step's dependency review: the digest of the device's own
// dependency conditions record with the facts it was derived from. The
// step request builder accepts it again only while it is fresh and
// unchanged (check_dependency_review_current,
// src/governed/runbook/revision.h).
//
// Plain data; safe to share for reading.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace tessaline::terminal_runbook_dependencies {

struct DependencyReview {
  std::string digest;               // of the dependency conditions record, lower-case hex
  std::string source_state_digest;  // of the procedure conditions it was evaluated under
  Json source;                      // the step Source as the review read it
  Json steps;                       // procedure.snapshot.steps of the dependency snapshot
  std::uint64_t observed_at = 0;    // the snapshot's observation time, Unix seconds
  bool prerequisites_met = false;
};

}  // namespace tessaline::terminal_runbook_dependencies
