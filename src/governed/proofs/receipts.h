// The check of a process outcome receipt: the hosted API's record of a
// device process proof as it received it
// ("device_runbook_process_outcome_receipt"), checked against the grant
// packet, the grant request view, the scope, the actor, the step source and
// the device key, and then audited with the journal and proof it carries.
// An accepted receipt never claims an independent process witness and
// never authorizes a retry or a dependency unlock.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook_process_history {

inline constexpr std::string_view kProcessOutcomeReceiptKind =
    "device_runbook_process_outcome_receipt";

// The receipt packet {receipt, digest} as it was given, once every check
// and the audit of its journal and proof passed. "Invalid terminal scope.",
// the canonical writer's and the audit's sentences pass; every other
// failure is the saved-authorization refusal.
Result<Json> verify_process_outcome_receipt(const Json& receipt_packet,
                                            const Json& grant_request_view,
                                            const Json& grant_packet, const policy::Scope& scope,
                                            std::string_view actor_id, const Json& source,
                                            std::string_view device_public_key);

// True when `received_at` is below 2^53 and the sixth entry's data has an
// `at` that is a non-negative integer not above it.
bool received_after_finish(std::span<const Json> journal, std::uint64_t received_at);

}  // namespace tessaline::terminal_runbook_process_history
