/*
 * Checks the request and then always returns an error, so callers can tell a malformed request
 * from an unavailable feature by the sentence.
 */
#include "src/governed/proofs/reconciliation.h"

#include <string>

#include "src/governed/proofs/ack_rpc.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_reconciliation {

Result<Json> recover_interrupted_result_metadata(
    const policy::Scope& scope, const terminal_runbook::HistorySelection& selection) {
  TRY(terminal_runbook_ack_rpc::check_runbook_selection_authority(selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  return fail(std::string(kInterruptedResultRecoveryUnavailable));
}

Result<Json> recover_interrupted_result_metadata_commit(
    const policy::Scope& scope, const terminal_runbook::CommitSelection& selection) {
  // The digest is tested before the shared body runs, so a bad digest is the error returned even
  // when the selection or scope is bad too.
  TRY(terminal_runbook_ack_rpc::check_reconciliation_digest(selection.reconciliation_digest));
  return recover_interrupted_result_metadata(scope, selection.history);
}

}  // namespace tessaline::terminal_runbook_reconciliation
