/*
 * Checks a reviewed request against its saved context, stores it in the owner's single slot and
 * starts its expiry thread. The validation runs before the owner is locked, and only the currency
 * of the diagnosis request is tested again under the lock. The lock is released while the thread
 * is started, then taken once more to confirm that the same ticket is still retained.
 */
#include "src/terminal/diagnosis/retained_request.h"

#include <string>
#include <utility>

#include "src/terminal/diagnosis/context_request_review.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

// The review is the review of exactly this context: the same context id
// and content digest, and the destination the context was prepared for.
bool review_of_context(const terminal_provider::RequestReview& review,
                       const context::ContextPreview& context) {
  // A context without an inference record is refused, and testing for it first keeps the
  // destination from being read through an empty value.
  return review.context_id == context.context_id &&
         review.source_content_digest == context.content_digest && context.inference &&
         review.destination == context.inference->destination;
}

}  // namespace

Result<Json> retain_local_request_review(const std::shared_ptr<LocalRequestOwner>& owner,
                                         context::ContextPreview context,
                                         terminal_provider::RequestReview review,
                                         diagnosis_request::DiagnosisRequestHandle diagnosis,
                                         diagnosis_request::DiagnosisCancelGuard cancel_guard) {
  // Refers into review, so it is not to be used once review is moved below; the final check reads
  // the binding from the slot instead.
  const session::Binding& binding = review.binding;
  TRY(diagnosis_request::check_diagnosis_request_current(*diagnosis, binding));
  if (review.review_id != diagnosis->request_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  TRY(context_request_review::check_request_review_changed(review));
  TRY(context::validate_saved_context(context, binding, review.context_id));
  if (!review_of_context(review, context)) return fail(std::string(kOriginalChanged));
  const ReviewTicket ticket{review.review_id, diagnosis->generation};
  TRY(check_local_request_ticket(ticket));
  // The answer is written now because the review is moved into the slot further down.
  Json answer = Json::object();
  answer["review"] = terminal_provider::serialize_request_review_to_value(review);
  answer["ticket"] = write_review_ticket(ticket);
  answer["lifetime_seconds"] = kReviewLifetimeSeconds;
  {
    auto guard = owner->state.lock();
    if (!guard) return fail(std::string(kOwnerUnavailable));
    if ((*guard)->closed || (*guard)->slot) return fail(std::string(kAnotherRetained));
    TRY(diagnosis_request::check_diagnosis_request_current(*diagnosis, binding));
    // Both copies are taken before the moves below, as the slot needs a binding and a handle of
    // its own beside those inside the original.
    session::Binding kept_binding = binding;
    diagnosis_request::DiagnosisRequestHandle kept = diagnosis;
    auto original = std::make_shared<OriginalRequest>(
        OriginalRequest{std::move(context), std::move(review), std::move(diagnosis)});
    (*guard)->slot.emplace(std::move(kept_binding), ticket, std::move(original), std::move(kept),
                           std::move(cancel_guard));
    owner->wake.notify_all();
  }
  TRY(spawn_review_expiry_thread(owner));
  auto guard = owner->state.lock();
  if (!guard) return fail(std::string(kOwnerUnavailable));
  const auto& slot = (*guard)->slot;
  // The slot may have been cleared or filled anew while the lock was free, so its ticket is
  // compared and not just its presence.
  if (!slot || slot->ticket != ticket) return fail(std::string(kClearedDuringPreparation));
  TRY(diagnosis_request::check_local_request_review_identity(*slot->diagnosis, slot->binding,
                                                             slot->ticket.review_id));
  return answer;
}

}  // namespace tessaline::terminal::context_request_ownership
