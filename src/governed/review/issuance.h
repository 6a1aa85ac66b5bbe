// The issuance review of a command that an earlier runbook step already
// ran: the hosted service's command review (the request the issuing device
// signed, the review of its diagnostic printf proposal and the state of
// the review) is trusted only once it describes exactly one command of this
// workspace, prepared by the acting user for the given step, signed by the
// named device key, still within the printf-literal profile, and once the
// signed grant it ran under belongs to that same command. Result evidence
// and compensations rest on it.
//
// Every refusal of its own is the conditions sentence; the sentences of the
// canonical writer, the step command check and the profile check pass
// through.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/records.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook_dependencies {

// The issuing device's public key text (a view into `command`), which the
// caller then requires to be an active device key of the workspace.
// `observed_at` is the observation time of the calling review.
Result<std::string_view> review_runbook_command_issuance(
    const Json& command, const policy::Scope& scope, std::string_view actor_id, const Json& source,
    const Json& step_context, std::uint64_t observed_at);

// The grant a command ran under against its accepted command review, the
// issuance of its grant request ({proof: {request: {issued_at}}}), its
// verified process receipt ({receipt, digest}) and the step source; and
// the grant's own members in their required form.
Result<void> check_runbook_grant_consistency(const terminal_runbook::runbook::Grant& grant,
                                             const Json& command, const Json& issuance,
                                             const Json& receipt, const Json& source);

}  // namespace tessaline::terminal_runbook_dependencies
