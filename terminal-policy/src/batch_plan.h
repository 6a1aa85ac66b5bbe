// Validation of a batch plan: three to sixty-four targets of distinct
// reviewed proposals in a canary, a small batch and the remainder, with the
// plan's limits, exclusions, per-target forms, uniqueness and stage shape,
// and its canonical encoding within 65,536 bytes; and the plan digest of a
// valid plan.
//
// Pure functions of the plan; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminal-policy/src/records/batch.h"

namespace tessaline::policy {

inline constexpr std::size_t kMaxBatchPlanBytes = 65'536;

// Nothing, or "batch_plan_bounds", "batch_exclusions", "batch_target_binding",
// "batch_stage_shape", "batch_plan_encoding", "batch_plan_bytes".
Result<void> validate_batch_plan(const batch::Plan& plan);

// The 64-character digest of a valid plan, or the validation's code.
Result<std::string> digest_batch_plan(const batch::Plan& plan);

}  // namespace tessaline::policy
