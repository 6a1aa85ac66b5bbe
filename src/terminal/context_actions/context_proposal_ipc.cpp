/*
 * Provides two checks for a proposal: that the requester's binding and access still hold online,
 * and that the hosted API reports the completed diagnosis's consent as consumed. Both compare
 * against a binding the caller supplies and keep nothing between calls. The consent check reads
 * its proof from the request owner, asks the API, then returns to the owner before it succeeds.
 */
#include "src/terminal/context_actions/context_proposal_ipc.h"

#include <string>

#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/local_delivery.h"

namespace tessaline::terminal::context_proposal_ipc {

Result<void> recheck_proposal_requester(desktop_api::DesktopApiClient& client,
                                        std::string_view application_identifier,
                                        const binding::DeviceIdentityLoader& load_identity,
                                        const session::SessionReference& reference,
                                        const session::Binding& expected) {
  // A proposal never creates a device key: the one it started with must
  // still be the registered one.
  const binding::CheckedBinding fresh = TRY(binding::check_session_device_binding(
      client, application_identifier, load_identity, reference, false));
  // Either a changed binding or withdrawn access alone is enough to refuse.
  if (!session::same_binding(fresh.binding, expected) || !fresh.requester_access) {
    return fail(std::string(kRequesterAccessChanged));
  }
  return {};
}

Result<void> check_consumed_consent(desktop_api::DesktopApiClient& client,
                                    context_request_ownership::LocalRequestOwner& owner,
                                    const session::SessionReference& reference,
                                    const session::Binding& authority,
                                    const context_request_ownership::ReviewTicket& ticket) {
  // The proof is read from the owner under the ticket, so a caller cannot supply one of its own.
  const context_consent::ConsentProof proof =
      TRY(context_request_ownership::read_completed_acknowledgement(owner, authority, ticket));
  const Json& intent = proof.intent;
  const auto consent_id = intent.is_object() ? intent.find("consent_id") : intent.end();
  // The id becomes a path segment below, so it must be a UUID: text such as "a/b" would otherwise
  // address a different path.
  if (consent_id == intent.end() || !consent_id->is_string() ||
      !uuid::is_uuid(consent_id->get_ref<const std::string&>())) {
    return fail(std::string(kConsentIdentityUnavailable));
  }
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  // The two empty optionals mean that neither a body nor an answer limit is given.
  Json answer = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin,
      prefix + "/providers/consents/" + consent_id->get_ref<const std::string&>(), std::nullopt,
      std::nullopt));
  // The answer is checked against the ticket and proof first; its state is read only from the
  // verified outcome.
  const context_consent::ConsentOutcome outcome =
      TRY(terminal_provider::verify_consent_outcome(ticket, proof, std::move(answer)));
  if (outcome.state != "consumed") return fail(std::string(kConsentNotConsumed));
  // The owner's request may have changed during the wait for the API, so the ticket is checked
  // once more before success is reported.
  TRY(context_request_ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
  return {};
}

}  // namespace tessaline::terminal::context_proposal_ipc
