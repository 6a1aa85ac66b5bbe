// Recovery of the interrupted result metadata of runbook commands: the
// review and the commit of one command's reconciliation. This platform
// provides no recovery: a request that passes every check is answered with
// the fixed sentence, and nothing is read or written.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_runbook_reconciliation {

inline constexpr std::string_view kInterruptedResultRecoveryUnavailable =
    "Interrupted result metadata recovery is unavailable on this platform.";

// The body both commands share, after the table's main-window check: the
// selection, then the scope (the acknowledgement commands check them the
// other way round), then the fixed sentence. Never succeeds.
[[nodiscard]] Result<Json> recover_interrupted_result_metadata(
    const policy::Scope& scope, const terminal_runbook::HistorySelection& selection);

// The commit: the reconciliation digest first, then the shared body;
// reviewed_at is carried, not examined.
[[nodiscard]] Result<Json> recover_interrupted_result_metadata_commit(
    const policy::Scope& scope, const terminal_runbook::CommitSelection& selection);

}  // namespace tessaline::terminal_runbook_reconciliation
