// The approval view of a runbook step command: the hosted API's account of
// the independent quorum that approved exactly that command. The device
// re-checks every member and every vote against the command record it
// fetched itself, the user's grant selection, the signed-in user and its
// own clock, and counts the current approvals itself; any inconsistency
// refuses the whole view with the refresh sentence.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/selection.h"

namespace tessaline::terminal_runbook_authorization {

// Success once the 24-member view and each of its at most 64 votes keep
// their rules and the counted current approvals reach required_approvers.
// The refresh sentence otherwise; the canonical writer's sentence when a
// vote cannot be digested.
Result<void> runbook_approval_view(const Json& view, const Json& record,
                                   const terminal_runbook::GrantSelection& selection,
                                   std::string_view actor_id, std::uint64_t now);

// A policy receipt of the view or of a vote: a readable `Receipt` within
// 16,384 bytes of canonical JSON that allowed an observational command
// under "cedar-4.12.0" and "varex-boundary-1" without fallback, with no
// Cedar error, at most 128 reasons and 16 obligations.
Result<void> check_runbook_policy_receipt(const Json& value);

}  // namespace tessaline::terminal_runbook_authorization
