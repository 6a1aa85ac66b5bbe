// Projections over the runbook grant request and dependency records, built
// before a result is digested, signed, stored or shown: the current review
// votes of a grant request, and the dependency entries, results and
// completions of the dependency evaluation. Each walks its list in order;
// the vote projection stops at the first refused vote and keeps nothing.
// Beside them, the refusal sentences of the runbook family.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook {

struct VoteReference {
  std::string vote_id;
  std::string digest;

  friend bool operator==(const VoteReference&, const VoteReference&) = default;
};

// The three refusals of the runbook family, each answered whatever detail
// failed: of the source and its conditions, of the grant request and its
// authority, and of a saved authorization (execution, history, audit,
// cancellation).
inline constexpr std::string_view kRunbookSourceRefusal =
    "Exact reviewed runbook source and current procedure conditions are required.";
inline constexpr std::string_view kRefreshRunbookAuthority =
    "Refresh the exact original runbook command, current source conditions and independent "
    "review authority.";
inline constexpr std::string_view kSavedRunbookAuthorization =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

// The (vote_id, digest) of each vote whose status is exactly "current".
Result<std::vector<VoteReference>> current_vote_references(const Json& votes);

// {step_id, step_digest, effective_dependency_completion, results}.
Json dependency_entry_projection(const Json& entries);
// null stays null; otherwise {command_digest, grant_digest, receipt_digest,
// issuance, acceptance}, each null where its chain breaks.
Json dependency_result_projection(const Json& results);
// {step_id, effective_procedure_completion, terminal_outcome "not_linked"};
// the completion is what `recorded` holds for the step, false when nothing.
Json dependency_completion_projection(
    std::span<const std::string> step_ids,
    const std::function<std::optional<bool>(std::string_view)>& recorded);

}  // namespace tessaline::terminal_runbook
