// The `CompensationReference`: the eleven members that name the execution
// a compensation undoes (its step source and proposal, the device, grant,
// receipt, proof, operation and consumption, and the outcome). It stands in
// the compensation review's snapshot, in the compensated step preparation
// and in a version 2 runbook command request.
//
// Pure functions; safe from any thread.
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook_compensations {

// Success when the value is a well-formed reference: exactly its eleven
// members, a source and proposal id that pass check_runbook_source_binding
// (its sentence is returned), canonical UUIDs, lower-case digests and one
// of the five outcome words; else the conditions sentence.
Result<void> read_runbook_compensation_selection(const Json& value);

}  // namespace tessaline::terminal_runbook_compensations
