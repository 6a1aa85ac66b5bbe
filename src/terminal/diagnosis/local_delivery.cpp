/*
 * Carries a retained local request from its binding to a runtime owner through delivery to later
 * reads of the completed diagnosis. The entry points share one slot in the request owner and reach
 * it through `check_retained_slot`, whose guard holds the lock while the slot is used. A runtime
 * owner and an audit entry must be attached before a delivery can succeed. Delivery takes the
 * request's single attempt, turns the response into a candidate and stores it as `completed`,
 * which the readers then match against the caller's binding.
 */
#include "src/terminal/diagnosis/local_delivery.h"

#include <optional>
#include <string>
#include <utility>

#include "src/terminal/context/live_source.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/session/context_live.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

using Guard = PoisonableMutex<OwnerState>::Guard;

constexpr std::string_view kRuntimeOwnerUnavailable = "Original runtime owner unavailable.";
constexpr std::string_view kAuditUnavailable = "Request audit unavailable.";
constexpr std::string_view kAcknowledgementUnavailable = "Original acknowledgement unavailable.";
constexpr std::string_view kCompletedNotCurrent = "Completed diagnosis is no longer current.";

// The request steps of the local runtime: no ticket form (review ids are
// compared by length and bytes), the request owner's sentences.
SlotCheckSentences request_step(std::string_view mismatch, bool currency) {
  // `currency` is the caller's choice: handing out the runtime owner and attaching the audit ask
  // for it, while retaining that owner, stamping the audit and delivering do not.
  return SlotCheckSentences{.owner_unavailable = kRequestOwnerUnavailable,
                            .mismatch = mismatch,
                            .check_ticket_form = false,
                            .check_currency = currency};
}

// Used for reading the deadline and for checking live freshness, both of which need a current
// request that already has its runtime owner.
SlotCheckSentences live_step() {
  SlotCheckSentences sentences = request_step(kLiveRequestUnavailable, true);
  sentences.require_runtime_owner = true;
  return sentences;
}

// The readers of a completed diagnosis: the ticket form first, the result
// owner's sentence, and the currency of the completed request instead of
// an open one.
SlotCheckSentences result_step(std::string_view mismatch) {
  return SlotCheckSentences{.owner_unavailable = kResultOwnerUnavailable,
                            .mismatch = mismatch,
                            .check_ticket_form = true,
                            .check_currency = false};
}

Result<void> check_bound_runtime_owner(const RetainedRequest& slot) {
  // Two levels can be empty, the retained entry and the handle inside it, so both are tested
  // before the double dereference.
  if (!slot.runtime_owner || !*slot.runtime_owner)
    return fail(std::string(kRuntimeOwnerUnavailable));
  return context_local_setup::check_local_ai_owner(**slot.runtime_owner);
}

// Compares the snapshot stored at completion, not the live request, with the stored candidate and
// the caller's binding.
bool completed_matches(const CompletedDiagnosis& completed, const session::Binding& binding) {
  return diagnosis_request::completed_diagnosis_matches_request(completed.request,
                                                                completed.candidate, binding);
}

// After the completion: the completion is exactly this request's, the
// audit says "validated", and the runtime owner is still the bound one.
Result<void> settle_delivery(RetainedRequest& slot,
                             const diagnosis_request::DiagnosisRequestSnapshot& snapshot,
                             const BoundDiagnosisCandidate& candidate,
                             const session::Binding& binding) {
  if (!diagnosis_request::completed_diagnosis_matches_request(snapshot, candidate, binding)) {
    return fail("Local diagnosis changed at delivery.");
  }
  if (!slot.audit) return fail(std::string(kAuditUnavailable));
  // Reached only after the match above, so a candidate that does not belong to this request never
  // gets "validated". The stamp also fails if the audit already has a final outcome.
  TRY(local_ai_audit::stamp_local_ai_audit(*slot.audit, local_ai_audit::Outcome::validated));
  return check_bound_runtime_owner(slot);
}

// The delivery's checks and effects under the lock, from the attempt on:
// any failure drops `attempt`, which abandons and cancels the request.
Result<Json> deliver_under_lock(RetainedRequest& slot, const session::Binding& binding,
                                const ReviewTicket& ticket, session::Host& host,
                                terminal_provider::ResponseSlot& response) {
  if (!slot.original) return fail("Original request unavailable.");
  const OriginalRequest& original = *slot.original;
  std::optional<diagnosis_request::DiagnosisAttemptGuard> attempt =
      diagnosis_request::start_diagnosis_attempt(original.diagnosis);
  // No guard means the request's attempt is already taken, so a repeated delivery ends here
  // without touching the response.
  if (!attempt) return fail(std::string(kDiagnosisAlreadyAttempted));
  TRY(diagnosis_request::check_diagnosis_request_current(*original.diagnosis, binding));
  if (original.diagnosis->request_id != ticket.review_id) return fail("Diagnosis review changed.");
  // Pairs with the same call after the response is accepted. A stale context stops before the
  // response is used, and output that moves during acceptance discards the candidate.
  TRY(live_source::capture_live_projection(host, binding, original.context));
  BoundDiagnosisCandidate candidate = TRY(terminal_provider::accept_diagnosis_response(
      binding, original.context, original.review, slot.ticket.generation, response));
  TRY(live_source::capture_live_projection(host, binding, original.context));
  // The caller's own check ran before this lock was taken, so the runtime owner may have changed
  // since; it is asked again before the request is completed.
  TRY(check_bound_runtime_owner(slot));
  candidate.source_check_state = std::string(diagnosis_request::kAuthenticatedSourcesRechecked);
  candidate.runtime_generation = slot.ticket.generation;
  // Built once the candidate has its final fields and before it is moved into the slot, so the
  // answer and the stored completion come from the same contents.
  Json value = serialize_bound_diagnosis_candidate(candidate);
  TRY(diagnosis_request::complete_diagnosis_request(original.diagnosis, binding));
  // Taken after the completion, because this is the state that `settle_delivery` and the later
  // readers match against.
  diagnosis_request::DiagnosisRequestSnapshot snapshot =
      diagnosis_request::snapshot_diagnosis_request(*original.diagnosis);
  // Completed from here, so the attempt guard can no longer abandon it: a
  // later failure cancels the request instead, so that nothing can use a
  // completion that was never delivered.
  if (auto settled = settle_delivery(slot, snapshot, candidate, binding); !settled) {
    original.diagnosis->state->cancel->cancel();
    return std::unexpected(settled.error());
  }
  // Stored only after settling, so a reader that finds `completed` set has a delivery that passed
  // its checks. The context is copied because the original request stays in the slot, and shared
  // ownership lets a reader keep the completion after the slot is cleared.
  slot.completed = std::make_shared<CompletedDiagnosis>(
      CompletedDiagnosis{std::move(candidate), original.context, std::move(snapshot)});
  return value;
}

}  // namespace

Result<void> retain_request_live_owner(LocalRequestOwner& owner, const session::Binding& binding,
                                       const ReviewTicket& ticket,
                                       RuntimeOwnerHandle runtime_owner) {
  // The handle is dereferenced on the next line, so an empty one must be refused first. Both tests
  // run before the lock is taken.
  if (!runtime_owner) return fail(std::string(kRuntimeOwnerUnavailable));
  TRY(context_local_setup::check_local_ai_owner(*runtime_owner));
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, false)));
  RetainedRequest& slot = *guard->slot;
  // The first owner stays: a second call is refused and replaces nothing, so later checks keep
  // asking about the owner the request was bound to.
  if (slot.runtime_owner) return fail("Live owner already retained.");
  slot.runtime_owner = std::move(runtime_owner);
  return {};
}

Result<RuntimeOwnerHandle> check_original_runtime_owner(LocalRequestOwner& owner,
                                                        const session::Binding& binding,
                                                        const ReviewTicket& ticket) {
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, true)));
  const RetainedRequest& slot = *guard->slot;
  if (!slot.runtime_owner || !*slot.runtime_owner)
    return fail(std::string(kRuntimeOwnerUnavailable));
  // A copy of the handle, so the caller can go on using the runtime owner after the guard has
  // released the slot.
  RuntimeOwnerHandle handle = *slot.runtime_owner;
  TRY(context_local_setup::check_local_ai_owner(*handle));
  return handle;
}

Result<std::chrono::steady_clock::time_point> read_retained_request_deadline(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket) {
  Guard guard = TRY(check_retained_slot(owner, binding, ticket, live_step()));
  return guard->slot->diagnosis->deadline;
}

Result<Json> check_original_live_request(LocalRequestOwner& owner, const session::Binding& binding,
                                         const ReviewTicket& ticket, session::Host& host) {
  Guard guard = TRY(check_retained_slot(owner, binding, ticket, live_step()));
  const RetainedRequest& slot = *guard->slot;
  if (!slot.original) return fail(std::string(kLiveRequestUnavailable));
  // Runs with the guard still held, since the context passed here belongs to the slot and must not
  // be cleared during the capture.
  const context_live::Freshness freshness =
      TRY(live_source::capture_live_projection(host, binding, slot.original->context));
  return context_live::freshness_to_value(freshness);
}

Result<void> attach_request_audit(LocalRequestOwner& owner, const session::Binding& binding,
                                  const ReviewTicket& ticket,
                                  local_ai_audit::LocalAiAuditEntry entry) {
  // On every refusal the entry is dropped here, still open, which stamps
  // it "cancelled": an analysis that cannot run never looks as if it might.
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, true)));
  RetainedRequest& slot = *guard->slot;
  if (slot.audit) return fail("Request audit already attached.");
  // The move leaves the parameter with an empty path, so its destruction stamps nothing; from here
  // the slot's entry is the one that stamps "cancelled" if dropped while open.
  slot.audit.emplace(std::move(entry));
  return {};
}

Result<void> stamp_retained_request_audit(LocalRequestOwner& owner, const session::Binding& binding,
                                          const ReviewTicket& ticket,
                                          local_ai_audit::Outcome outcome) {
  // Currency is not asked, so an outcome can still be recorded for a request that is no longer
  // current.
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, false)));
  RetainedRequest& slot = *guard->slot;
  if (!slot.audit) return fail(std::string(kAuditUnavailable));
  // The stamp itself guards the order of outcomes: "begun" and then "cancelled" are accepted, but
  // a "validated" after that is refused because "cancelled" is final.
  return local_ai_audit::stamp_local_ai_audit(*slot.audit, outcome);
}

Result<Json> deliver_local_diagnosis(LocalRequestOwner& owner, const session::Binding& binding,
                                     const ReviewTicket& ticket, session::Host& host,
                                     terminal_provider::ResponseSlot& response) {
  // The bound runtime owner, checked without the lock. Its currency is
  // not asked here: a request already delivered (or abandoned) is then
  // told so by the attempt below rather than by a bare currency failure,
  // and the currency is checked once the attempt is held.
  {
    // Declared outside the inner block so that the handle outlives the guard: it is copied under
    // the lock, the lock is released, and only then is the runtime owner checked.
    RuntimeOwnerHandle runtime_owner;
    {
      Guard guard =
          TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, false)));
      const RetainedRequest& slot = *guard->slot;
      if (!slot.runtime_owner || !*slot.runtime_owner) {
        return fail(std::string(kRuntimeOwnerUnavailable));
      }
      runtime_owner = *slot.runtime_owner;
    }
    TRY(context_local_setup::check_local_ai_owner(*runtime_owner));
  }
  // The slot may have been replaced or cleared while the lock was free, so it is looked up again
  // by ticket and no earlier reference is reused.
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, request_step(kRequestChanged, false)));
  return deliver_under_lock(*guard->slot, binding, ticket, host, response);
}

Result<CompletedDiagnosisTicket> check_completed_diagnosis_ticket(LocalRequestOwner& owner,
                                                                  const session::Binding& binding,
                                                                  const ReviewTicket& ticket) {
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, result_step(kNoCompletedDiagnosis)));
  const RetainedRequest& slot = *guard->slot;
  if (!slot.completed) return fail(std::string(kNoCompletedDiagnosis));
  // A completion can be present and still not match this binding, which gets a different sentence
  // from having none at all.
  if (!completed_matches(*slot.completed, binding)) return fail(std::string(kCompletedNotCurrent));
  return CompletedDiagnosisTicket{slot.completed->context.request,
                                  slot.completed->candidate.destination};
}

Result<context_consent::ConsentProof> read_completed_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket) {
  // This call takes and releases the lock itself, so the completion can vanish before the next
  // guard is taken. The same tests are therefore repeated below, with sentences that tell such a
  // change from a diagnosis that was never completed.
  TRY(check_completed_diagnosis_ticket(owner, binding, ticket));
  Guard guard = TRY(check_retained_slot(owner, binding, ticket,
                                        result_step("Completed diagnosis owner changed.")));
  const RetainedRequest& slot = *guard->slot;
  if (!slot.completed) return fail("Completed diagnosis unavailable.");
  if (!completed_matches(*slot.completed, binding)) return fail("Completed diagnosis expired.");
  if (!slot.acknowledgement) return fail(std::string(kAcknowledgementUnavailable));
  return *slot.acknowledgement;
}

// Success leaves the slot as it was, so the response can be read again; each read rechecks the
// sources and serializes the stored candidate anew.
Result<Json> read_completed_diagnosis_response(LocalRequestOwner& owner,
                                               const session::Binding& binding,
                                               const ReviewTicket& ticket,
                                               const CompletedRecheckInputs& inputs) {
  Guard guard =
      TRY(check_retained_slot(owner, binding, ticket, result_step(kNoCompletedDiagnosis)));
  // These two refusals come before the clearing starts, so a request not yet completed or
  // acknowledged stays retained.
  if (!guard->slot->completed) return fail(std::string(kNoCompletedDiagnosis));
  if (!guard->slot->acknowledgement) return fail(std::string(kAcknowledgementUnavailable));
  // From here every failure clears the retained request before answering.
  auto cleared = [&](std::string sentence) -> Result<Json> {
    drop_retained_request(guard, owner);
    return fail(std::move(sentence));
  };
  // Held apart from the slot, which a clear empties.
  const std::shared_ptr<CompletedDiagnosis> completed = guard->slot->completed;
  if (!completed_matches(*completed, binding)) return cleared(std::string(kCompletedNotCurrent));
  // An absent graph map is treated as an empty one.
  const context::GraphItemMap no_graph_items;
  auto available = context::recheck_context_item_sources(
      inputs.stores, binding, inputs.master_key, completed->context,
      inputs.graph_items ? *inputs.graph_items : no_graph_items);
  // A recheck that fails as a whole passes on its own message; one that succeeds still has to be
  // read item by item.
  if (!available) return cleared(available.error().message);
  // One unavailable item is enough: for true, false, true the second ends the loop and clears the
  // request. An empty list passes.
  for (const bool item_available : *available) {
    if (!item_available) {
      return cleared("An original diagnosis source is unavailable. Review a new context.");
    }
  }
  Json value = serialize_bound_diagnosis_candidate(completed->candidate);
  // Matched a second time because the source recheck and the serialization lie between; if the
  // completion no longer matches, the finished value is discarded.
  if (!completed_matches(*completed, binding)) {
    return cleared("Completed diagnosis changed during delivery.");
  }
  return value;
}

}  // namespace tessaline::terminal::context_request_ownership
