/*
 * Carries out the blocking steps around a diagnosis request: asking for acknowledgement,
 * rechecking sources, starting the local runtime and preparing a live review. The rechecks of
 * stored sources share open_scope_key, which yields both the recording key and the digest that
 * names the scope's directories. The runtime start and the live review depend on order: each
 * confirms its session or owner first, then creates something, and cleans up if a later step that
 * ties it to its session or owner fails. Objects shared between tasks arrive as arguments, and
 * failures return as sentences through Result.
 */
#include "src/terminal/context_actions/review_tasks.h"

#include <openssl/crypto.h>

#include <chrono>
#include <span>
#include <utility>

#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/live_review.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/diagnosis/ticket_checks.h"
#include "src/terminal_provider/records/wire_preview.h"

namespace tessaline::terminal::review_tasks {
namespace {

using context_request_ownership::LocalRequestOwner;
using context_request_ownership::OriginalRequest;
using context_request_ownership::ReviewTicket;

// Currency is tested first, so a request that is no longer current reports that check's own
// sentence. The identity sentence is left for a current request that belongs to another review.
Result<void> check_request_identity(const diagnosis_request::DiagnosisRequest& diagnosis,
                                    const session::Binding& caller, std::string_view review_id) {
  TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, caller));
  if (diagnosis.request_id != review_id)
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  return {};
}

// The ready flag is a constant, so this may be returned only after the runtime's owner record has
// been checked, as start_local_runtime_task does.
Json runtime_start_answer() {
  Json answer = Json::object();
  answer["runtime_ready"] = true;
  answer["policy_state"] = "not_checked";
  answer["request_authorized"] = false;
  return answer;
}

}  // namespace

Result<bool> show_acknowledgement_dialog(shell::Dialogs& dialogs,
                                         std::optional<std::string> parent_window,
                                         std::string_view acknowledgement_text) {
  shell::MessageDialog dialog;
  dialog.title = std::string(kAcknowledgementTitle);
  // The dialog needs a string of its own; this copy is the one wiped below.
  dialog.text = std::string(acknowledgement_text);
  dialog.kind = shell::MessageDialog::Kind::kWarning;
  dialog.ok_label = "Acknowledge";
  dialog.cancel_label = "Cancel";
  dialog.parent_window = std::move(parent_window);
  const std::optional<bool> answer = dialogs.try_message(dialog);
  // The dialog held the exact request text; it goes with the dialog.
  OPENSSL_cleanse(dialog.text.data(), dialog.text.size());
  // Tested only after the wipe, so the copy is erased on the failing path too. An empty optional
  // means the dialog could not be shown, which is not the same as false, a dialog that was not
  // acknowledged.
  if (!answer) return fail(std::string(kAcknowledgementDialogFailed));
  return *answer;
}

Result<void> recheck_live_source_task(session::Host& host, const session::Binding& caller,
                                      const OriginalRequest& request) {
  // Called for its failure alone: the projection it returns is dropped, and an error ends the
  // recheck before the review is derived again.
  TRY(live_source::capture_live_projection(host, caller, request.context));
  {
    // Only a check: the payload derived again holds the question in a
    // wiping buffer and goes at the end of this block.
    const terminal_provider::Payload derived =
        TRY(terminal_provider::verify_diagnosis_request_review(caller, request.context,
                                                               request.review));
  }
  // Comes last so that a request which stops being current during the rereading above is still
  // refused.
  return check_request_identity(*request.diagnosis, caller, request.review.review_id);
}

// Key and digest are derived from the same scope value, so the key handed back belongs to the
// directories the digest names.
Result<ScopeKey> open_scope_key(const ScopeStoreAccess& access, const session::Binding& caller) {
  if (access.keys == nullptr) return fail("Recording key unavailable.");
  const capture_store::RecordingKeyScope scope{caller.origin, caller.owner_id, caller.tenant_id,
                                               caller.workspace_id};
  // The final false asks for an existing key only. A scope without one fails here instead of
  // getting a new key that could not open the stores written earlier.
  SecretBytes key =
      TRY(access.keys->open(access.application_identifier, scope,
                            access.data_directory / capture_store::kKeysDirName, false));
  std::string digest = TRY(capture_store::digest_recording_key_scope(scope));
  return ScopeKey{std::move(key), std::move(digest)};
}

Result<void> recheck_original_source_task(const ScopeStoreAccess& access,
                                          const session::Binding& caller,
                                          const OriginalRequest& request,
                                          const context::GraphItemMap& graph_items) {
  const ScopeKey scope = TRY(open_scope_key(access, caller));
  const std::filesystem::path& data = access.data_directory;
  // All three stores sit under the same digest: for digest d1 they are the d1 directories inside
  // the recordings, documents and contexts directories. A caller of a different scope gets a
  // different digest and so other paths.
  const context::ContextStores stores{data / capture_store::kRecordingsDirName / scope.digest,
                                      data / capture_store::kDocumentsDirName / scope.digest,
                                      data / capture_store::kContextsDirName / scope.digest};
  return terminal_provider::recheck_retained_request_sources(
      stores, std::span<const std::uint8_t>(scope.key), graph_items, caller, request);
}

Result<void> recheck_original_policy_source_task(const ScopeStoreAccess& access,
                                                 LocalRequestOwner& owner,
                                                 const session::Binding& caller,
                                                 const ReviewTicket& ticket,
                                                 const OriginalRequest& request,
                                                 const context::GraphItemMap& graph_items) {
  // Must precede the dereference in the next check; a retained request without a diagnosis is
  // reported as a changed identity.
  if (!request.diagnosis) return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  TRY(diagnosis_request::check_local_request_review_identity(*request.diagnosis, caller,
                                                             ticket.review_id));
  // The key is opened only after the identity check, so a ticket for another review is refused
  // without touching the key store.
  const ScopeKey scope = TRY(open_scope_key(access, caller));
  return ticket_checks::check_ticket_with_source_recheck(
      owner, caller, ticket, access.data_directory, scope.digest,
      std::span<const std::uint8_t>(scope.key), graph_items);
}

Result<std::string> diagnostic_executable_worker(const platform::PrintfDiagnostic& adapter) {
  return platform::inspect_printf_guarded(adapter, kDiagnosticExecutableWorkerFailed);
}

Result<Json> start_local_runtime_task(const RuntimeStartInput& input) {
  // Tested before the references below are formed, since dereferencing a null host or slot would
  // be undefined.
  if (input.host == nullptr || !input.slot) return fail(std::string(kRuntimeStartWorkerFailed));
  session::Host& host = *input.host;
  const session::Binding& caller = input.caller;
  {
    // The block ends the handle's life before the runtime is started, so the start does not run
    // with this session handle still held.
    const session::SessionHandle session =
        TRY(session::lookup_owned_session(host, caller, caller.account_generation));
    TRY(session::require_running_native_shell(*session, input.attachment_id));
  }
  TRY(context_local_setup::start_owned_local_ai_runtime(
      *input.slot, input.runtime_directory, caller, input.attachment_id, input.account));
  // The session is looked up afresh because it may have ended during the start. The lambda folds
  // both steps into one Result, so either failure reaches the same cleanup instead of returning
  // from the task at once.
  auto again = [&]() -> Result<session::Diagnostics> {
    session::SessionHandle session =
        TRY(session::lookup_owned_session(host, caller, caller.account_generation));
    return session::owned_session_by_binding(std::move(session), input.attachment_id);
  }();
  if (!again) {
    // The runtime started for a session that is gone: give the slot back,
    // unless another view was selected meanwhile and owns it now.
    if (context_local_setup::require_local_ai_terminal_selection(*input.slot, caller,
                                                                 input.attachment_id))
      context_local_setup::release_owned_slot(*input.slot);
    return fail(std::move(again.error()));
  }
  // Read only after the session was found again, so the owner record is taken for a view that
  // still exists. The check that follows must pass before the task reports the runtime as ready.
  const context_local_setup::LocalAiOwner owner =
      TRY(context_local_setup::require_started_local_ai_runtime(
          input.slot, caller, input.attachment_id, input.account));
  TRY(context_local_setup::check_local_ai_owner(owner));
  return runtime_start_answer();
}

// The input is taken by value, so the host and caller references stay valid for the whole call,
// and the shared pointers keep the owner and the flight alive.
Result<Json> prepare_live_review(LiveReviewInput input) {
  if (input.host == nullptr || !input.owner || !input.flight)
    return fail(std::string(kLiveCaptureWorkerFailed));
  session::Host& host = *input.host;
  const session::Binding& caller = input.caller;
  // The runtime owner is checked before any output is captured, so a runtime that is no longer the
  // caller's costs no terminal read.
  TRY(context_local_setup::check_local_ai_owner(input.runtime_owner));
  const context::ContextPreview live =
      TRY(live_source::reread_live_output(host, caller, input.attachment_id));
  // The capture just made is verified against the host at once; only a failure matters, as the
  // returned projection is dropped.
  TRY(live_source::capture_live_projection(host, caller, live));
  context::ContextPreview bound =
      TRY(context::attach_destination_review(caller, live, input.destination));
  terminal_provider::RequestReview review = TRY(live_review::run_live_analysis_capture(
      host, caller, bound, input.destination, kLocalAnalysisQuestion));

  // From here until the owner retains it, dropping `begun` cancels the
  // request and wakes its waiters.
  diagnosis_request::BegunDiagnosisRequest begun = TRY(diagnosis_request::begin_diagnosis_request(
      input.flight, caller, input.account, review.review_id,
      std::chrono::seconds(kLiveReviewLifetimeSeconds)));
  // Built now because the review and the request are both moved away at retention, while the
  // ticket is still needed to attach the audit entry, bind the runtime owner and cancel.
  const ReviewTicket ticket{review.review_id, begun.request->generation};
  // Serialized before the review is moved. The digest iterator below points into this value, which
  // therefore has to outlive its use.
  const Json wire = terminal_provider::serialize_wire_preview_to_value(review.wire_request);
  if (!wire.is_object()) return fail("Request metadata invalid.");
  if (!input.data_directory) return fail("Local audit storage unavailable.");
  const auto body_digest = wire.find("body_digest");
  if (body_digest == wire.end() || !body_digest->is_string())
    return fail("Request digest missing.");
  // Opened before retention, so a request whose audit entry cannot be written is never retained.
  // The entry records the ticket with both the payload digest and the digest of the wire body.
  local_ai_audit::LocalAiAuditEntry entry = TRY(local_ai_audit::open_local_ai_audit_entry(
      *input.data_directory / local_ai_audit::kAuditDirName, caller,
      {ticket.review_id, ticket.generation, review.payload_digest, body_digest->get<std::string>()},
      input.audit_io));

  // The owner takes the request over here; a refusal drops the entry, which
  // stamps it cancelled.
  Json answer = TRY(context_request_ownership::retain_local_request_review(
      input.owner, bound, std::move(review), std::move(begun.request),
      std::move(begun.cancel_guard)));
  // Both steps run in one lambda so that a failure of either leads to the single cleanup below. A
  // plain TRY here would return with the review still retained.
  auto bound_to_owner = [&]() -> Result<void> {
    TRY(context_request_ownership::attach_request_audit(*input.owner, caller, ticket,
                                                        std::move(entry)));
    return context_request_ownership::retain_request_live_owner(
        *input.owner, caller, ticket,
        std::make_shared<const context_local_setup::LocalAiOwner>(input.runtime_owner));
  }();
  // Ownership has already passed on, so dropping local objects no longer ends the request and it
  // must be cancelled by its ticket. The outcome of that cancel is ignored, because the caller
  // needs the error that caused it.
  if (!bound_to_owner) {
    (void)context_request_ownership::cancel_local_request_by_ticket(*input.owner, caller, ticket);
    return fail(std::move(bound_to_owner.error()));
  }
  // A preview that cannot be written leaves the review retained; it ends
  // when it expires or is cancelled.
  const Json preview = context::serialize_context_preview_to_value(bound);
  if (!preview.is_object()) return fail("Live preview unavailable.");
  answer["preview"] = preview;
  return answer;
}

}  // namespace tessaline::terminal::review_tasks
