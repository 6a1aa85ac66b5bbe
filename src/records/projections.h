// Per-element projections over lists of JSON values, built before a result
// is digested, signed, stored or shown: the current review votes of a
// runbook grant request, the dependency entries, results and completions of
// the runbook dependency evaluation, the checked citation references of a
// completed diagnosis and the header block size of an HTTP reply. Each walks
// its list in order; one that can refuse stops at the first refused element
// and keeps nothing.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/bound_diagnosis.h"

namespace tessaline::records {

struct VoteReference {
  std::string vote_id;
  std::string digest;

  friend bool operator==(const VoteReference&, const VoteReference&) = default;
};

inline constexpr std::string_view kRefreshRunbookAuthority =
    "Refresh the exact original runbook command, current source conditions and independent "
    "review authority.";
inline constexpr std::string_view kCitationReferenceInvalid =
    "Diagnosis citation reference invalid.";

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

// The nine-member citation references, each checked against the diagnosis's
// context identifier.
Result<Json> citation_reference_projection(std::span<const terminal::BoundCitation> citations,
                                           std::string_view context_id);

// Name, value and 4 bytes of wire form per header value.
std::size_t header_block_size(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace tessaline::records
