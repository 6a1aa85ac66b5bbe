/*
 * Carries the user's consent for sending a reviewed context to a provider: acknowledging it,
 * reading its state or revoking it. Acknowledging claims the retained request, checks authority,
 * destination and sources, shows the dialog, then repeats those checks before signing, because
 * time passes while the dialog is open. The signed proof is retained before it is sent, and
 * reading and revoking start from that retained proof. The request owner holds the state shared
 * between these steps, and each step names it by ticket. An answer from the service that cannot be
 * verified is reported as uncertain, not as an error.
 */
#include "src/terminal/context_actions/context_consent_ipc.h"

#include <memory>
#include <utility>

#include "src/blocking_task.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/outcome.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_consent_ipc {
namespace {

using context_consent::ConsentOutcome;
using context_consent::ConsentProof;
using context_request_ownership::OriginalRequest;
using context_request_ownership::ReviewTicket;

// Compared for equality in `run_live_source_worker`; a context with exactly this version is
// rechecked through the session host, every other one through the stores.
constexpr std::string_view kLiveCompilerVersion = "varex-context-local-10";

policy::Scope scope_of(const session::SessionReference& reference) {
  return {reference.scope.tenant_id, reference.scope.workspace_id};
}

// Validates both scope identifiers and yields the path prefix of every consent request.
Result<std::string> consent_prefix(const session::SessionReference& reference) {
  return records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id);
}

// The hosted API's answer checked against the proof, or "uncertain": a
// request that failed or an answer that does not verify says nothing
// about what the service recorded.
ConsentOutcome settle_outcome(const ReviewTicket& ticket, const ConsentProof& proof,
                              Result<Json> answer) {
  if (answer) {
    auto verified = terminal_provider::verify_consent_outcome(ticket, proof, std::move(*answer));
    if (verified) return std::move(*verified);
  }
  // Both a failed request and a failed verification end here. The proof is attached, since a
  // signed consent exists even when the service's view of it is unknown.
  return context_consent::build_consent_outcome(ticket, "uncertain", &proof);
}

Json outcome_json(const ConsentOutcome& outcome) {
  return context_consent::serialize_consent_outcome(outcome);
}

// The registered session and device as the hosted API sees them now, with
// the role that may request a diagnosis.
Result<binding::CheckedBinding> registered_authority(const ConsentServices& services,
                                                     const session::SessionReference& reference) {
  return binding::check_session_device_binding(*services.sources.client,
                                               services.application_identifier,
                                               services.load_device_identity, reference, false);
}

Result<void> check_saved_destination(const ConsentServices& services,
                                     const session::SessionReference& reference,
                                     const OriginalRequest& request) {
  // Only success matters and the selected provider is dropped: the destination that was reviewed
  // must still be selectable in the registry.
  TRY(terminal_provider::select_registry_provider(*services.sources.client, reference.origin,
                                                  scope_of(reference), request.review.destination));
  return {};
}

Result<Json> read_or_revoke(const ConsentServices& services,
                            const session::SessionReference& reference,
                            const session::Binding& authority, const ReviewTicket& ticket,
                            std::string_view action) {
  auto& owner = *services.sources.owners.local_request_owner;
  // The proof comes from the request owner by ticket, so the caller cannot supply a consent id of
  // its own.
  const ConsentProof proof =
      TRY(context_request_ownership::read_native_acknowledgement(owner, authority, ticket));
  const auto consent_id =
      proof.intent.is_object() ? proof.intent.find("consent_id") : proof.intent.end();
  // The object test comes first and the end test before the dereference, so the id is read only
  // from an existing string member.
  if (!proof.intent.is_object() || consent_id == proof.intent.end() || !consent_id->is_string())
    return fail("Original consent identity invalid.");
  const std::string path =
      TRY(consent_prefix(reference)) + "/providers/consents/" + consent_id->get<std::string>();
  desktop_api::DesktopApiClient& client = *services.sources.client;
  // Has to precede the request: the choice below treats everything but "read" as a revocation, so
  // an unknown action would otherwise revoke.
  if (action != "read" && action != "revoke") return fail("Native consent action invalid.");
  // Kept as a Result without TRY, so that a failed request reaches `settle_outcome` and becomes
  // "uncertain" instead of ending the call.
  Result<Json> answer = action == "read"
                            ? desktop_api::terminal_metadata_request_limited(
                                  client, reference.origin, path, kConsentResponseLimit)
                            : desktop_api::request_provider_consent_metadata(
                                  client, reference.origin, path + "/revoke",
                                  context_consent::serialize_consent_proof(proof));
  // The ticket may have lapsed during the request; then the answer is dropped and this error
  // returned. The proof read before the request is the one the answer is checked against.
  TRY(context_request_ownership::read_native_acknowledgement(owner, authority, ticket));
  return outcome_json(settle_outcome(ticket, proof, std::move(answer)));
}

// The acknowledgement after the user chose "Acknowledge": everything is
// checked again, since the request, the account and the workspace may have
// changed while the dialog was open, and only then is a fresh intent signed
// and kept. `guard` is released once the signed consent is retained.
Result<Json> sign_and_record(const ConsentServices& services,
                             const session::SessionReference& reference,
                             const binding::CheckedBinding& first, const ReviewTicket& ticket,
                             context_request_ownership::ContextRequestGuard& guard) {
  desktop_api::DesktopApiClient& client = *services.sources.client;
  auto& owner = *services.sources.owners.local_request_owner;
  const session::Binding& authority = first.binding;
  // Takes back the request that `acknowledge` handed to the owner when the dialog began.
  std::shared_ptr<OriginalRequest> request =
      TRY(context_request_ownership::finish_original_acknowledgement(owner, authority, ticket));
  TRY(diagnosis_request::check_local_request_review_identity(*request->diagnosis, authority,
                                                             ticket.review_id));
  const binding::CheckedBinding second = TRY(registered_authority(services, reference));
  // Compared with the authority established just before the dialog, so a switch of account while
  // it was open is refused.
  if (session::verified_authority_differs(second.binding, authority) || !second.requester_access)
    return fail("Request account or permissions changed.");
  TRY(check_saved_destination(services, reference, *request));
  TRY(run_live_source_worker(*request, services.sources));
  const terminal_identity::AppIdentity identity =
      TRY(services.load_app_identity(client, reference.origin, scope_of(reference)));
  // The key about to sign belongs to this identity, so its owner must be the account the session
  // was checked for.
  if (identity.owner_id != authority.owner_id) return fail("Consent signing account changed.");
  // Repeated because the registry, the sources and the identity were consulted since the first
  // check, and the request may have lapsed meanwhile.
  TRY(diagnosis_request::check_local_request_review_identity(*request->diagnosis, authority,
                                                             ticket.review_id));
  // The clock is read again, so the signed intent is timed after the user's answer and not from
  // when the dialog opened.
  const std::uint64_t issued_at = TRY(graph_context::check_consent_clock(*services.clock));
  auto review =
      TRY(context_provider_consent::review_provider_consent(*request, issued_at, *services.random));
  ConsentProof signed_proof =
      TRY(terminal_provider::sign_consent_intent(std::move(review), identity.device_key));
  // Retaining comes before sending. If the connection drops afterwards, the proof is still there
  // for a later read or revoke.
  TRY(context_request_ownership::retain_original_acknowledgement(owner, authority, ticket,
                                                                 std::move(request), signed_proof));
  // From here on a failure must not clear the request, because a signed consent now depends on it.
  guard.release();

  // What is sent is the proof as the owner returns it, not the local `signed_proof`, so the
  // service and later calls work from the same record.
  const ConsentProof proof =
      TRY(context_request_ownership::read_native_acknowledgement(owner, authority, ticket));
  const Json body = context_consent::serialize_consent_proof(proof);
  const std::string path = TRY(consent_prefix(reference)) + "/providers/consents";
  Result<Json> answer =
      desktop_api::request_provider_consent_metadata(client, reference.origin, path, body);
  // The same check after the wait as in `read_or_revoke`: an answer for a ticket that no longer
  // holds is not reported.
  TRY(context_request_ownership::read_native_acknowledgement(owner, authority, ticket));
  return outcome_json(settle_outcome(ticket, proof, std::move(answer)));
}

Result<Json> acknowledge(const ConsentServices& services,
                         const session::SessionReference& reference, const session::Binding& cached,
                         const ReviewTicket& ticket) {
  const std::shared_ptr<context_request_ownership::LocalRequestOwner> owner =
      services.sources.owners.local_request_owner;
  // The claim uses the locally cached authority and comes before any network call; the registered
  // authority is compared with it further down.
  std::shared_ptr<OriginalRequest> request =
      TRY(context_request_ownership::claim_request_acknowledgement(*owner, cached, ticket));
  // From the claim until the signed consent is kept, any way out clears the
  // retained request: a new review is needed.
  context_request_ownership::ContextRequestGuard guard(cached, ticket, owner);

  // Asked of the hosted API, since the cached binding alone does not show whether the role still
  // permits a request.
  const binding::CheckedBinding first = TRY(registered_authority(services, reference));
  if (session::verified_authority_differs(first.binding, cached) || !first.requester_access)
    return fail("Current requester access is required.");
  TRY(check_saved_destination(services, reference, *request));
  // A source that changed since the review stops the flow before the user is asked to acknowledge
  // it.
  TRY(run_live_source_worker(*request, services.sources));
  const std::uint64_t issued_at = TRY(graph_context::check_consent_clock(*services.clock));
  auto shown =
      TRY(context_provider_consent::review_provider_consent(*request, issued_at, *services.random));
  // Moves the request into the owner, so `request` is empty from here and `sign_and_record` has to
  // fetch it back.
  TRY(context_request_ownership::begin_acknowledgement_dialog(*owner, first.binding, ticket,
                                                              std::move(request)));
  if (services.dialogs == nullptr)
    return fail(std::string(review_tasks::kAcknowledgementDialogFailed));
  // The task borrows the dialogs, the window and the text by reference, so `shown` must stay alive
  // and unwiped until it returns.
  const bool acknowledged = TRY(run_task(review_tasks::kAcknowledgementDialogFailed, [&] {
    return review_tasks::show_acknowledgement_dialog(*services.dialogs, services.window,
                                                     shown.acknowledgement_text.view());
  }));
  // Wiped on either answer, before the outcome is acted on.
  shown.acknowledgement_text.wipe();
  if (!acknowledged) {
    // Declining ends the request explicitly through the owner. The outcome carries no proof
    // because nothing was signed.
    TRY(context_request_ownership::cancel_local_request_by_ticket(*owner, first.binding, ticket));
    return outcome_json(context_consent::build_consent_outcome(ticket, "cancelled", nullptr));
  }
  return sign_and_record(services, reference, first, ticket, guard);
}

}  // namespace

// Rechecks the sources of a request by one of two routes, chosen by compiler version. The live
// route needs the session host; the other needs the API client and the stores. Each reports a
// missing service as an error, and `acknowledge` relies on it both before and after the dialog.
Result<void> run_live_source_worker(const OriginalRequest& request,
                                    const SourceRecheckServices& services) {
  const session::Binding authority = request.review.binding;
  if (request.context.compiler_version == kLiveCompilerVersion) {
    if (services.host == nullptr) return fail(std::string(review_tasks::kLiveSourceWorkerFailed));
    return run_task(review_tasks::kLiveSourceWorkerFailed, [&] {
      return review_tasks::recheck_live_source_task(*services.host, authority, request);
    });
  }
  if (services.client == nullptr)
    return fail(std::string(review_tasks::kOriginalSourceWorkerFailed));
  // The request must be current and its id must equal the review's before anything is fetched for
  // it.
  TRY(diagnosis_request::check_diagnosis_request_current(*request.diagnosis, authority));
  if (request.diagnosis->request_id != request.review.review_id)
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  // Graph items come over the network, so they are fetched here and handed to the blocking task,
  // which then reads the stores.
  const context::GraphItemMap graph_items = TRY(graph_context::fetch_graph_context(
      request.context.request.sources, authority, *services.client));
  if (!services.stores) return fail("Context app data unavailable.");
  return run_task(review_tasks::kOriginalSourceWorkerFailed, [&] {
    return review_tasks::recheck_original_source_task(*services.stores, authority, request,
                                                      graph_items);
  });
}

AppIdentityLoader app_identity_loader(std::string application_identifier) {
  // The identifier is moved into the closure, so the loader stays valid after the caller's string
  // is gone.
  return [application_identifier = std::move(application_identifier)](
             desktop_api::DesktopApiClient& client, std::string_view origin,
             const policy::Scope& scope) {
    const terminal_identity::IdentityServices services{client, application_identifier};
    return terminal_identity::fetch_app_identity(services, origin, scope, false);
  };
}

Result<Json> run_consent_action(const ConsentServices& services,
                                const session::SessionReference& reference,
                                const ReviewTicket& ticket, std::string_view action) {
  TRY(context_request_ownership::check_local_request_ticket(ticket));
  // Tested before the authority check, which dereferences the client.
  if (services.sources.client == nullptr) return fail("Local request owner unavailable.");
  const session::Binding cached =
      TRY(binding::check_local_context_authority(*services.sources.client, reference));
  if (action == "acknowledge") return acknowledge(services, reference, cached, ticket);
  // Every other action goes this way, and `read_or_revoke` refuses one that is neither "read" nor
  // "revoke".
  return read_or_revoke(services, reference, cached, ticket, action);
}

}  // namespace tessaline::terminal::context_consent_ipc
