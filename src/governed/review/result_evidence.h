// The result evidence of one command an earlier runbook step ran: the
// command's review, the issuance of its grant request and the hosted
// service's result evidence review (grant packet, receipt of the
// device-signed process outcome, the service's acceptance record). The
// device accepts it only once the issuance, the process receipt and the
// grant verify against one another, the review and acceptance state
// exactly what those verified records show, the command ended succeeded
// with exit code 0 and was accepted between the receipt and the
// observation, and the key that signed the command is still an active
// device key of the actor. Evidence never grants authority: every
// authorization member must be false.
//
// Every refusal of its own is the conditions sentence; the sentences of the
// checks it calls pass through unchanged.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook_dependencies {

// Success when the object's independent_process_witness,
// procedure_completion_authorized, execution_retry_authorized and
// dependency_unlock_authorized are each the boolean false.
Result<void> require_withheld_authorizations(const Json& object);

// True when the evidence {command, issuance, review} is accepted; false
// when the service's acceptance is "stale_source" or
// "unavailable_authority" (the device key is then not consulted).
// `step` is the manifest step of the evidenced command, `devices` the
// workspace device list and `observed_at` the observation time of the
// conditions being evaluated.
Result<bool> accept_runbook_result_evidence(const Json& evidence, const policy::Scope& scope,
                                            std::string_view actor_id, const Json& source,
                                            const Json& step, const Json& devices,
                                            std::uint64_t observed_at);

}  // namespace tessaline::terminal_runbook_dependencies
