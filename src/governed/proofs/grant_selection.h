// The check of a runbook grant selection (`GrantSelection`): the reviewed
// step command that a grant preparation, authorization, execution or
// acknowledgement names.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/result.h"
#include "src/governed/runbook/selection.h"

namespace tessaline::terminal_runbook_authorization {

// The selection rebuilt as a step command selection with the limits 1 and
// 1 must read back (else the refresh sentence) and keep its source binding
// (the conditions sentence unchanged); then both digests must be lower-case
// SHA-256 hex (else the refresh sentence).
Result<void> check_runbook_selection(const terminal_runbook::GrantSelection& selection);

}  // namespace tessaline::terminal_runbook_authorization
