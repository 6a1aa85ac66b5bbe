// Audit acknowledgement recovery of runbook commands (review, commit and
// check of one command's history), and the shape check of a
// `HistorySelection` that every runbook history, reconciliation and sync
// command makes before anything else of the selection is used. This
// platform provides no recovery: a request that passes every check is
// answered with the fixed sentence, and nothing is read or written.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"

namespace tessaline::terminal_runbook_ack_rpc {

inline constexpr std::string_view kAuditAcknowledgementUnavailable =
    "Audit acknowledgement recovery is unavailable on this platform.";

// device_id and grant_id canonical UUIDs (else the saved-authorization
// refusal), then the command's own check with its sentence unchanged.
[[nodiscard]] Result<void> check_runbook_selection_authority(
    const terminal_runbook::HistorySelection& selection);

// Exactly 64 characters of 0-9 and a-f; else the saved-authorization
// refusal. The commit commands check it before anything else.
[[nodiscard]] Result<void> check_reconciliation_digest(std::string_view digest);

// The body the three commands share, after the table's main-window check:
// the scope, then the selection, then the fixed sentence. Never succeeds.
[[nodiscard]] Result<Json> recover_audit_acknowledgement(
    const policy::Scope& scope, const terminal_runbook::HistorySelection& selection);

// The commit: the digest first, then the shared body; reviewed_at is
// carried, not examined.
[[nodiscard]] Result<Json> recover_audit_acknowledgement_commit(
    const policy::Scope& scope, const terminal_runbook::AckCommitSelection& selection);

}  // namespace tessaline::terminal_runbook_ack_rpc
