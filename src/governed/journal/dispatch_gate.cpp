/*
 * Decides whether a runbook context and the grant times beside it are fit for a dispatch journal.
 * The form of the context, the issue window and the expiry limit are joined into one test with one
 * sentence, so a caller cannot tell which of them failed.
 */
#include "src/governed/journal/dispatch_gate.h"

#include <array>
#include <string_view>

#include "common/uuid.h"
#include "src/records/reader_helpers.h"
#include "terminal-policy/src/runbook_grant.h"

namespace tessaline::terminal_command_journal {
namespace {

// Exclusive limit: an expiry of 9007199254740991 passes, 9007199254740992 is refused.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992;
// How long after the original request its grant may be issued.
constexpr std::uint64_t kMaxIssueDelaySeconds = 120;

bool names_one_step(const terminal_runbook::RunbookContext& context) {
  const std::array<std::string_view, 5> digests = {
      context.source_state_digest, context.conditions_digest, context.authority_digest,
      context.original_request_digest, context.device_public_hex};
  return context.schema_version == 1 &&
         context.kind == terminal_runbook::kRunbookDispatchContextKind &&
         uuid::is_canonical_uuid(context.proposal_id) &&
         uuid::is_canonical_uuid(context.session_id) &&
         uuid::is_canonical_uuid(context.original_request_id) &&
         policy::source_well_formed(context.source) && records::all_lowercase_sha256_hex(digests);
}

}  // namespace

// Both ends of the issue window count as inside. With an original request at 1000, a binding
// issued at 1000 or 1120 passes, while 999 and 1121 are refused.
Result<void> check_runbook_journal_source(const terminal_runbook::RunbookContext& context,
                                          std::uint64_t issued_at, std::uint64_t expires_at) {
  // Subtracting only after the order is known keeps an early binding from
  // wrapping into a small delay.
  const bool in_window = issued_at >= context.original_issued_at &&
                         issued_at - context.original_issued_at <= kMaxIssueDelaySeconds;
  if (!names_one_step(context) || !in_window || expires_at >= kTwoTo53)
    return fail("Runbook journal source context invalid.");
  return {};
}

}  // namespace tessaline::terminal_command_journal
