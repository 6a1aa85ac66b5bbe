// The device's own evaluation of a runbook's current procedure conditions.
// The hosted API reports them as a "conditions" observation; the device
// accepts it only when it equals, member for member, the record derived
// here from the reviewed revision and the review records the observation
// carries, and only while it is at most 120 seconds old. The observation
// never authorizes anything: dispatch_authorized is always false and every
// link to a proposal, approval or outcome "not_linked".
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal_runbook {

// An observation older than this, or later than now, is refused.
inline constexpr std::uint64_t kObservationWindowSeconds = 120;

// The source-state digest (SHA-256 of the canonical {status, reviews} of
// the revision entry, within 262,144 bytes) once the conditions response
// {snapshot, digest} equals the derived terminal_runbook_conditions record
// and its digest (within 1,048,576 bytes). The entry is one that
// parse_runbook_revision has accepted. Failures: the conditions sentence,
// or the sentence of a review record or canonical writer unchanged.
Result<std::string> evaluate_runbook_conditions(const Json& conditions, const Json& entry,
                                                std::string_view actor_id, std::uint64_t now);

}  // namespace tessaline::terminal_runbook
