// The hosted API's two documents about one runbook command grant, checked
// before the broker, its history, audit or cancellation rests anything on
// them: the grant view (the grant packet with its state) and the grant
// request view (the original device-signed request proof). Beside them the
// saved-authorization refusal and the key of a local runbook journal
// directory. Every refusal is the saved-authorization sentence unless a
// scope or canonical writer sentence is passed through.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/selection.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_broker {

// A grant whose grant view passed runbook_grant_packet_view: only its shape
// and its binding to the selection are checked, not its signature or trust.
// It is NOT verified; nothing dispatches on it without verify_runbook_grant
// (terminal-policy/src/runbook_grant.h), which yields the verified grant.
struct RunbookGrantView {
  policy::GrantPacket packet;              // its digest is the grant digest
  terminal_runbook::runbook::Grant grant;  // decoded from the packet's envelope payload
};

// The ten-member grant view for this scope, user, device, grant id and
// selection. `issued_only` (the execution) accepts the state "issued"
// alone; otherwise "revoked", "expired" and "consumed" (with a canonical
// consumption id and the outcome "unobserved") pass too.
Result<RunbookGrantView> runbook_grant_packet_view(
    const Json& view, const policy::Scope& scope, std::string_view actor_id,
    std::string_view device_id, std::string_view grant_id,
    const terminal_runbook::GrantSelection& selection, bool issued_only);

// The nine-member grant request view of that grant: its `proof` {request,
// signature} (a reference into `view`) once its canonical JSON fits 32,768
// bytes (the canonical writer's sentence otherwise).
Result<const Json*> runbook_grant_request_view(const Json& view, const policy::Scope& scope,
                                               std::string_view actor_id,
                                               const RunbookGrantView& grant);

// Success when the flag is set, else the saved-authorization refusal.
Result<void> require_saved_authorization(bool flag);

// The canonical digest of [origin without trailing "/", actor id, scope]:
// one journal directory per origin, user and workspace. "Invalid terminal
// scope." for a scope that is not valid.
Result<std::string> runbook_history_key(std::string_view origin, const policy::Scope& scope,
                                        std::string_view actor_id);

}  // namespace tessaline::terminal_runbook_broker
