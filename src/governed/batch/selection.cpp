/*
 * Decides whether a batch selection may be used, checking its item rules before its encoded size.
 * build_frozen_batch_request calls validate_batch_selection first and relies on the counts it
 * enforces. A plan's compact text is also written here.
 */
#include "src/governed/batch/selection.h"

#include <set>

#include "common/identifier.h"
#include "common/uuid.h"
#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_batch {

// Revisions run from 1 to 128 inclusive, so a default of zero would be refused.
bool is_valid_proposal_reference(const Reference& reference) {
  return uuid::is_canonical_uuid(reference.proposal_id) && reference.revision >= 1 &&
         reference.revision <= 128 && policy::is_hex_digest_64(reference.review_digest);
}

bool is_valid_exclusion(std::string_view text) {
  return is_terminal_identifier(text);
}

std::optional<std::string> canonical_bytes_batch_selection(const Selection& selection) {
  return records::canonical_bytes_of(selection);
}

namespace {

bool selection_shape_allowed(const Selection& s) {
  const std::size_t count = s.proposals.size();
  if (s.schema_version != 1 || !uuid::is_canonical_uuid(s.batch_id)) return false;
  if (count < 3 || count > 64) return false;
  // Besides the first target and the small batch, at least one target must remain. Three proposals
  // allow a small batch of 1; a small batch of 2 needs four, since 2 + 1 >= 3 is refused.
  if (s.small_batch_size < 1 || s.small_batch_size > 2 || s.small_batch_size + 1 >= count)
    return false;
  if (s.concurrency < 1 || s.concurrency > 2) return false;
  if (s.stage_timeout_seconds < 1 || s.stage_timeout_seconds > 120) return false;
  if (s.exclusions.size() > 64) return false;
  // The views point into the selection's own strings, which outlive this set, so nothing is
  // copied.
  std::set<std::string_view> proposal_ids;
  for (const Reference& reference : s.proposals) {
    if (!is_valid_proposal_reference(reference)) return false;
    // Only the id is compared, so one proposal listed at two revisions counts as a duplicate.
    if (!proposal_ids.insert(reference.proposal_id).second) return false;
  }
  std::set<std::string_view> exclusions;
  for (const std::string& exclusion : s.exclusions) {
    if (!is_valid_exclusion(exclusion)) return false;
    if (!exclusions.insert(exclusion).second) return false;
  }
  return true;
}

}  // namespace

Result<void> validate_batch_selection(const Selection& selection) {
  // The item rules come first: a selection that breaks one is refused with
  // the selection sentence even when it also has no canonical text. Only a
  // selection that keeps every rule is encoded and measured.
  if (!selection_shape_allowed(selection)) return fail(std::string(kBatchSelectionRefused));
  const auto canonical = canonical_bytes_batch_selection(selection);
  if (!canonical) return fail(std::string(kInvalidBatchSelection));
  if (canonical->size() > kMaxSelectionBytes) return fail(std::string(kBatchSelectionRefused));
  return {};
}

}  // namespace tessaline::terminal_batch

namespace tessaline::policy::batch {

// Signing text is built from canonical bytes instead, so do not substitute this text for it.
std::string plan_text(const Plan& plan) {
  return records::compact_text(to_json(plan));
}

}  // namespace tessaline::policy::batch
