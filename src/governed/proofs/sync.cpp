/*
 * Validates a history sync request and then always fails, so a bad selection or scope is reported
 * by its own check before the fixed sentence is reached.
 */
#include "src/governed/proofs/sync.h"

#include <string>

#include "src/governed/proofs/ack_rpc.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_audit {

Result<Json> sync_runbook_audit(const policy::Scope& scope,
                                const terminal_runbook::HistorySelection& selection) {
  TRY(terminal_runbook_ack_rpc::check_runbook_selection_authority(selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  return fail(std::string(kSourceHistorySyncUnavailable));
}

}  // namespace tessaline::terminal_runbook_audit
