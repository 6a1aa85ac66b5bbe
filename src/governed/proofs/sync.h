// The durable sync of the source command history of one saved runbook
// authorization. This platform provides none: a request that passes its
// checks is answered with the fixed sentence, and nothing is read, sent or
// written.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_runbook_audit {

inline constexpr std::string_view kSourceHistorySyncUnavailable =
    "Durable source command history sync is unavailable on this platform.";

// After the table's main-window check: the selection, then the scope, then
// the fixed sentence. Never succeeds.
[[nodiscard]] Result<Json> sync_runbook_audit(const policy::Scope& scope,
                                              const terminal_runbook::HistorySelection& selection);

}  // namespace tessaline::terminal_runbook_audit
