/*
 * Decides whether a proposal selection, a local send or a review release may go ahead. A claim
 * runs a fixed chain of checks and stops at the first refusal; only then does it stamp the audit
 * and hand out the consent proof. The owner lock is free between those checks, so the calls that
 * reach the retained request pass authority and ticket anew. A release instead obtains its
 * authority from the client, using the caller's session reference, before it cancels anything.
 */
#include "src/terminal/diagnosis/live_guards.h"

#include <string>
#include <utility>

#include "common/uuid.h"
#include "src/desktop_api.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/session/binding.h"
#include "src/terminal_provider/records/local_profile.h"

namespace tessaline::context_consent {
namespace {

namespace ownership = terminal::context_request_ownership;

constexpr std::uint64_t kLongestDiagnosticSeconds = 300;
constexpr std::uint64_t kLargestDiagnosticOutput = 1'048'576;

// Under the owner lock: the acknowledged live review retained for the
// caller, its consent still the consent of exactly its original request.
Result<void> check_acknowledged_live_review(ownership::LocalRequestOwner& owner,
                                            const terminal::session::Binding& authority,
                                            const ownership::ReviewTicket& ticket) {
  // The guard lives until this function returns, so `slot` stays valid through the checks below
  // and the lock is free again for the caller's next step.
  auto guard = TRY(ownership::check_retained_slot(
      owner, authority, ticket,
      ownership::SlotCheckSentences{.mismatch =
                                        "Original acknowledged request no longer matches."}));
  const ownership::RetainedRequest& slot = *guard->slot;
  // Pending is tested before the missing parts, so a request still waiting gets that answer and
  // not the one for an absent acknowledgement.
  if (slot.acknowledgement_pending) return fail(std::string(ownership::kAcknowledgementPending));
  if (!slot.original) return fail(std::string(ownership::kOriginalIsUnavailable));
  if (!slot.acknowledgement) return fail(std::string(ownership::kAcknowledgementIsUnavailable));
  TRY(terminal_provider::verify_retained_consent(*slot.acknowledgement, *slot.original));
  TRY(terminal::context::require_live_review(slot.original->context.schema_version,
                                             slot.original->review.schema_version));
  return terminal::diagnosis_request::check_local_request_review_identity(
      *slot.diagnosis, authority, ticket.review_id);
}

bool names_fixed_local_provider(const Json& intent) {
  if (!intent.is_object() || !intent.contains("operation")) return false;
  const Json& operation = intent["operation"];
  return operation.is_object() && operation.contains("provider_id") &&
         operation["provider_id"].is_string() &&
         operation["provider_id"].get<std::string>() == terminal_provider::kLocalProviderId;
}

}  // namespace

Result<void> check_diagnostic_selection(const terminal::ipc::HumanSelection& selection) {
  // Both ranges include their upper end: a timeout of 300 passes, while 0 and 301 are refused. One
  // sentence covers all the refusals, so the caller cannot tell which bound failed.
  if (!uuid::is_uuid(selection.proposal_id) || selection.timeout_seconds == 0 ||
      selection.timeout_seconds > kLongestDiagnosticSeconds || selection.output_limit_bytes == 0 ||
      selection.output_limit_bytes > kLargestDiagnosticOutput) {
    return fail(std::string(kDiagnosticSelectionInvalid));
  }
  return {};
}

Result<ClaimedOriginal> claim_owned_local_original(
    ownership::LocalRequestOwner& owner, const terminal::session::Binding& authority,
    const ownership::ReviewTicket& ticket, const std::shared_ptr<SendConfirmation>& confirmation) {
  {
    // The handle is confined to this block, so the claim no longer holds it while the later steps
    // run.
    const ownership::RuntimeOwnerHandle runtime_owner =
        TRY(ownership::check_original_runtime_owner(owner, authority, ticket));
    TRY(terminal::context_local_setup::check_local_ai_owner(*runtime_owner));
  }
  TRY(ownership::check_local_request_ticket(ticket));
  TRY(check_acknowledged_live_review(owner, authority, ticket));
  TRY(ownership::check_send_confirmation(owner, authority, ticket, confirmation));
  ConsentProof proof = TRY(ownership::read_native_acknowledgement(owner, authority, ticket));
  // Tests the very proof that is returned below, so the provider checked is the provider claimed.
  if (!names_fixed_local_provider(proof.intent)) {
    return fail(std::string(kOwnedLocalOriginalRequired));
  }
  // Last of the steps that can fail: a refusal above leaves the audit outcome as it was, and a
  // failed stamp yields no claim.
  TRY(ownership::stamp_retained_request_audit(owner, authority, ticket,
                                              terminal::local_ai_audit::Outcome::begun));
  return ClaimedOriginal{authority, ticket, std::move(proof)};
}

Result<Json> release_live_review(desktop_api::DesktopApiClient& client,
                                 ownership::LocalRequestOwner& owner,
                                 const terminal::session::SessionReference& reference,
                                 const ownership::ReviewTicket& ticket) {
  TRY(terminal::binding::validate_binding_identity(reference));
  const terminal::session::Binding authority = TRY(client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  // False is passed on as an answer; only a failed call ends the release with an error.
  const bool released = TRY(ownership::cancel_local_request_by_ticket(owner, authority, ticket));
  Json answer = Json::object();
  answer["released"] = released;
  return answer;
}

}  // namespace tessaline::context_consent
