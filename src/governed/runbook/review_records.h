// The procedure review records a runbook revision carries for each step
// (approval, evidence, completion): a record of four members, five for
// evidence, whose metadata_digest binds it to the step of one plan, so that
// the hosted API cannot move a review from one step or plan to another.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook {

// "approval", "evidence" or "completion".
inline constexpr std::string_view kApprovalReview = "approval";
inline constexpr std::string_view kEvidenceReview = "evidence";
inline constexpr std::string_view kCompletionReview = "completion";

// Nothing for a null record (no review of that kind yet); otherwise the
// record without its metadata_digest once every member and the digest of
// {kind "runbook_procedure_<kind>_metadata", the manifest's tenant_id,
// workspace_id, plan_id and plan_digest (null where missing), step_id,
// record} under 65,536 bytes hold. The canonical writer's sentence when the
// metadata cannot be written; the conditions sentence for anything else.
Result<std::optional<Json>> read_runbook_review_record(const Json& record, const Json& manifest,
                                                       const Json& step_id, std::string_view kind);

}  // namespace tessaline::terminal_runbook
