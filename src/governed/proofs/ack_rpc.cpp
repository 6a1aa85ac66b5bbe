/*
 * Checks a request to recover the audit acknowledgement of a saved runbook run and answers it with
 * an error on every path: that of the first check that fails, or kAuditAcknowledgementUnavailable
 * once all have passed. The commit form adds a digest check and then takes the same path.
 */
#include "src/governed/proofs/ack_rpc.h"

#include <string>

#include "common/hex.h"
#include "common/uuid.h"
#include "src/governed/proofs/grant_selection.h"
#include "src/governed/proofs/grant_views.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_ack_rpc {
namespace {

constexpr std::size_t kDigestLength = 64;

}  // namespace

Result<void> check_runbook_selection_authority(
    const terminal_runbook::HistorySelection& selection) {
  // Both ids must be canonical UUIDs before the command part is looked at.
  TRY(terminal_runbook_broker::require_saved_authorization(
      uuid::is_canonical_uuid(selection.device_id) && uuid::is_canonical_uuid(selection.grant_id)));
  return terminal_runbook_authorization::check_runbook_selection(selection.command);
}

Result<void> check_reconciliation_digest(std::string_view digest) {
  return terminal_runbook_broker::require_saved_authorization(
      is_lower_hex_text(digest, kDigestLength));
}

Result<Json> recover_audit_acknowledgement(const policy::Scope& scope,
                                           const terminal_runbook::HistorySelection& selection) {
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(check_runbook_selection_authority(selection));
  return fail(std::string(kAuditAcknowledgementUnavailable));
}

Result<Json> recover_audit_acknowledgement_commit(
    const policy::Scope& scope, const terminal_runbook::AckCommitSelection& selection) {
  // The digest is judged first, so a bad one is reported even when the scope or history is bad
  // too.
  TRY(check_reconciliation_digest(selection.reconciliation_digest));
  return recover_audit_acknowledgement(scope, selection.history);
}

}  // namespace tessaline::terminal_runbook_ack_rpc
