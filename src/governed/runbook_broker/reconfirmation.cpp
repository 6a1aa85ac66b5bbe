/*
 * Prepares the grant request again from the caller's input, then uses that result as the expected
 * value when verifying the device's original proof.
 */
#include "src/governed/runbook_broker/reconfirmation.h"

#include <utility>

namespace tessaline::terminal_runbook_broker {

Result<terminal_runbook_authorization::VerifiedGrantRequest> reconfirm_grant_request(
    const terminal_runbook_authorization::GrantPrepareServices& services,
    const GrantReconfirmation& input) {
  // A failed preparation returns here, before the proof is looked at.
  terminal_runbook_authorization::PreparedRunbookGrant prepared =
      TRY(terminal_runbook_authorization::prepare_runbook_grant(
          services, {input.origin, input.scope, input.actor_id, input.device_id, input.selection,
                     input.device_public_key, input.request_id}));
  // Only the request member is moved from, so both times stay readable whatever the argument
  // evaluation order.
  return terminal_runbook_authorization::verify_runbook_grant_request(
      input.original_proof, std::move(prepared.request), input.device_public_key,
      prepared.issued_at, prepared.now);
}

}  // namespace tessaline::terminal_runbook_broker
