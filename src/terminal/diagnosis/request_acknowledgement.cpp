/*
 * Walks one retained request from acknowledgement to a single send by moving values in and out of
 * the owner's slot. The order is claim, begin, finish and retain for the acknowledgement, then
 * claim, check and consume for the send confirmation. `acknowledgement_pending` stays true from
 * the first claim until the consent is retained, while `original` leaves the slot, returns for the
 * dialog and leaves again, so flag and pointer together tell a step whether it is its turn.
 * Objects handed in are checked before the lock, and the slot is examined again once it is held,
 * because it may have changed in between.
 */
#include "src/terminal/diagnosis/request_acknowledgement.h"

#include <string>
#include <utility>

#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/context_request_review.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

using Guard = PoisonableMutex<OwnerState>::Guard;

constexpr std::string_view kTicketNoLongerMatches = "Local request ticket no longer matches.";
constexpr std::string_view kClearedDuringAcknowledgement =
    "Local request was cleared during acknowledgement.";
constexpr std::string_view kAcknowledgementExpired =
    "Original acknowledgement expired or was cleared.";
constexpr std::string_view kAcknowledgementNoLongerMatches =
    "Local acknowledgement no longer matches.";
constexpr std::string_view kAcknowledgedNoLongerMatches =
    "Original acknowledged request no longer matches.";
constexpr std::string_view kSendNoLongerMatches = "Original send request no longer matches.";
constexpr std::string_view kOriginalUnavailable = "Original request unavailable.";
constexpr std::string_view kAcknowledgementUnavailable = "Original acknowledgement unavailable.";

// Sets only the mismatch sentence, so a step reports a lost slot in its own words. The guard in
// the result holds the owner lock, and a caller must keep it alive for as long as it uses its
// reference into the slot.
Result<Guard> slot_check(LocalRequestOwner& owner, const session::Binding& binding,
                         const ReviewTicket& ticket, std::string_view mismatch) {
  return check_retained_slot(owner, binding, ticket, SlotCheckSentences{.mismatch = mismatch});
}

// The checks of an original request handed back by value, before the
// lock: it is current, names the ticket's review and still verifies.
Result<void> check_returned_original(const session::Binding& binding, const ReviewTicket& ticket,
                                     const std::shared_ptr<OriginalRequest>& original) {
  TRY(check_local_request_ticket(ticket));
  // Null is answered here, before the first dereference; callers run this function first and then
  // read `original` freely.
  if (!original) return fail(std::string(kClearedDuringAcknowledgement));
  TRY(diagnosis_request::check_diagnosis_request_current(*original->diagnosis, binding));
  if (ticket.review_id != original->diagnosis->request_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  return {};
}

// The retained request under the lock, for a step that was given back
// the original: the slot still names it and its request is current.
Result<Guard> lock_returned_slot(LocalRequestOwner& owner, const session::Binding& binding,
                                 const ReviewTicket& ticket) {
  auto guard = owner.state.lock();
  if (!guard) return fail(std::string(kOwnerUnavailable));
  // The dereference of the slot just below relies on this match having succeeded, so the two must
  // stay in this order.
  if (!slot_matches(**guard, binding, ticket)) {
    return fail(std::string(kClearedDuringAcknowledgement));
  }
  const RetainedRequest& slot = *(*guard)->slot;
  TRY(diagnosis_request::check_local_request_review_identity(*slot.diagnosis, binding,
                                                             ticket.review_id));
  // The lock itself moves to the caller, so what was checked here cannot change before the caller
  // updates the slot.
  return std::move(*guard);
}

// The acknowledged state the send steps need: nothing pending, the
// original and its consent both in place, the consent still the consent
// of exactly this request.
struct AcknowledgedSentences {
  // The two users word a missing part differently ("unavailable" and "is unavailable"), so the
  // sentences come in from outside.
  std::string_view original_absent;
  std::string_view acknowledgement_absent;
};
Result<void> check_acknowledged_state(const RetainedRequest& slot,
                                      const AcknowledgedSentences& sentences) {
  // Pending is tested first because the original is out of the slot for part of that phase;
  // otherwise the caller would hear that it is unavailable instead of that it is pending.
  if (slot.acknowledgement_pending) return fail(std::string(kAcknowledgementPending));
  if (!slot.original) return fail(std::string(sentences.original_absent));
  if (!slot.acknowledgement) return fail(std::string(sentences.acknowledgement_absent));
  return terminal_provider::verify_retained_consent(*slot.acknowledgement, *slot.original);
}

// The common body of the two confirmation checks: the facts of the current
// retained state and the retained confirmation, then `compare`.
template <class Compare>
Result<void> check_retained_confirmation(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const std::shared_ptr<context_consent::SendConfirmation>& confirmation, Compare compare) {
  // Held until `compare` returns, so the retained confirmation cannot be replaced between deriving
  // the facts and comparing against them.
  Guard guard = TRY(slot_check(owner, binding, ticket, kSendNoLongerMatches));
  const RetainedRequest& slot = *guard->slot;
  TRY(check_acknowledged_state(slot, {kOriginalUnavailable, kAcknowledgementUnavailable}));
  // The facts are derived afresh from the retained original, not taken from the confirmation the
  // caller presents.
  const context_consent::SendConfirmationFacts facts =
      TRY(context_consent::check_exact_send_confirmation(*slot.original, binding, ticket));
  if (!slot.send_confirmation) return fail("No exact send confirmation is retained.");
  return compare(confirmation, facts, slot.send_confirmation);
}

}  // namespace

Result<std::shared_ptr<OriginalRequest>> claim_request_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket) {
  Guard guard = TRY(slot_check(owner, binding, ticket, kTicketNoLongerMatches));
  RetainedRequest& slot = *guard->slot;
  // A retained consent and a pending one are refused alike, so a request goes through the
  // acknowledgement at most once while it stays in this slot.
  if (slot.acknowledgement || slot.acknowledgement_pending) {
    return fail(std::string(kAlreadyAcknowledged));
  }
  // Taking the pointer and leaving null makes the claim exclusive: a second caller finds nothing
  // to take.
  std::shared_ptr<OriginalRequest> original = std::exchange(slot.original, nullptr);
  if (!original) return fail("This request is already being acknowledged.");
  // Set only once the original is in hand, so a failed claim leaves the slot as it was. A
  // successful one turns (original set, not pending, no consent) into (no original, pending, no
  // consent).
  slot.acknowledgement_pending = true;
  return original;
}

Result<void> begin_acknowledgement_dialog(LocalRequestOwner& owner, const session::Binding& binding,
                                          const ReviewTicket& ticket,
                                          std::shared_ptr<OriginalRequest> original) {
  // Must come first, since the lines below dereference `original` and this is where null is
  // rejected.
  TRY(check_returned_original(binding, ticket, original));
  TRY(context_request_review::check_request_review_changed(original->review));
  TRY(context::validate_saved_context(original->context, binding, original->review.context_id));
  if (!session::same_binding(binding, original->review.binding) ||
      ticket.generation != original->diagnosis->generation) {
    return fail("Original acknowledgement owner changed.");
  }
  Guard guard = TRY(lock_returned_slot(owner, binding, ticket));
  RetainedRequest& slot = *guard->slot;
  // Accepts exactly the state left by a claim: pending, no consent, original out. A second begin
  // fails because the first has already put the original back.
  if (!slot.acknowledgement_pending || slot.acknowledgement || slot.original) {
    return fail("Original acknowledgement is not waiting for a dialog.");
  }
  // The pending flag stays true, so another claim is still refused while the dialog is open.
  slot.original = std::move(original);
  return {};
}

Result<std::shared_ptr<OriginalRequest>> finish_original_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket) {
  Guard guard = TRY(slot_check(owner, binding, ticket, kAcknowledgementExpired));
  RetainedRequest& slot = *guard->slot;
  if (!slot.acknowledgement_pending || slot.acknowledgement) {
    return fail("No original acknowledgement is waiting.");
  }
  // An empty pointer here means the original is out with a caller, either claimed and not yet put
  // back or already taken for finishing. The pending flag is left set for the retain step to
  // clear.
  std::shared_ptr<OriginalRequest> original = std::exchange(slot.original, nullptr);
  if (!original) return fail("Original acknowledgement is already finishing.");
  return original;
}

Result<void> retain_original_acknowledgement(LocalRequestOwner& owner,
                                             const session::Binding& binding,
                                             const ReviewTicket& ticket,
                                             std::shared_ptr<OriginalRequest> original,
                                             context_consent::ConsentProof acknowledgement) {
  TRY(check_returned_original(binding, ticket, original));
  if (ticket.generation != original->diagnosis->generation ||
      !session::same_binding(binding, original->review.binding)) {
    return fail("Original request owner changed.");
  }
  // The consent is verified against the very original handed in with it, before either can reach
  // the slot; a proof for another request ends here and both values are dropped.
  TRY(terminal_provider::verify_retained_consent(acknowledgement, *original));
  Guard guard = TRY(lock_returned_slot(owner, binding, ticket));
  RetainedRequest& slot = *guard->slot;
  // The same state as after a claim, reached this time because the finish step took the original
  // out. Once a consent is retained, a repeated call fails here.
  if (!slot.acknowledgement_pending || slot.acknowledgement || slot.original) {
    return fail("Original acknowledgement was already retained.");
  }
  // The three changes happen under one lock, so other steps see either a pending request or one
  // with original and consent both in place.
  slot.acknowledgement = std::move(acknowledgement);
  slot.original = std::move(original);
  slot.acknowledgement_pending = false;
  return {};
}

Result<context_consent::ConsentProof> read_native_acknowledgement(LocalRequestOwner& owner,
                                                                  const session::Binding& binding,
                                                                  const ReviewTicket& ticket) {
  Guard guard = TRY(slot_check(owner, binding, ticket, kAcknowledgementNoLongerMatches));
  const RetainedRequest& slot = *guard->slot;
  // Pending needs no test of its own: retaining sets the consent and clears the flag together, and
  // a claim is refused once a consent exists.
  if (!slot.acknowledgement) return fail("No native acknowledgement is retained.");
  return *slot.acknowledgement;
}

Result<terminal_provider::PreparedOriginalResponse> check_acknowledged_request(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket) {
  Guard guard = TRY(slot_check(owner, binding, ticket, kAcknowledgedNoLongerMatches));
  const RetainedRequest& slot = *guard->slot;
  TRY(check_acknowledged_state(slot, {kOriginalIsUnavailable, kAcknowledgementIsUnavailable}));
  // Dropped on the failure below, which cancels the request.
  terminal_provider::PreparedOriginalResponse prepared =
      TRY(terminal_provider::prepare_original_response(*slot.original, binding, ticket));
  // Asked again although the slot check already did, because the response was prepared in between
  // and must not be handed out for a request that is no longer current.
  TRY(diagnosis_request::check_local_request_review_identity(*slot.diagnosis, binding,
                                                             ticket.review_id));
  return prepared;
}

Result<context_consent::PreparedSendConfirmation> claim_send_confirmation(
    const std::shared_ptr<LocalRequestOwner>& owner, const session::Binding& binding,
    const ReviewTicket& ticket) {
  Guard guard = TRY(slot_check(*owner, binding, ticket, kSendNoLongerMatches));
  RetainedRequest& slot = *guard->slot;
  // One attempt per slot: none of the steps here clears `send_confirmation`, so after a success
  // even an unanswered dialog needs a new review.
  if (slot.acknowledgement_pending || slot.send_confirmation) {
    return fail("This exact send confirmation was already attempted. Prepare a new review.");
  }
  if (!slot.original) return fail(std::string(kOriginalUnavailable));
  if (!slot.acknowledgement) return fail("Metadata acknowledgement is not complete.");
  TRY(terminal_provider::verify_retained_consent(*slot.acknowledgement, *slot.original));
  // Takes the shared owner pointer, which is why this step alone receives a `shared_ptr` instead
  // of a reference.
  context_consent::PreparedSendConfirmation prepared =
      TRY(context_consent::prepare_exact_send_confirmation(*slot.original, binding, ticket, owner));
  // Stored only after preparation succeeded, so a failure above does not use up the attempt. Slot
  // and caller now hold the same confirmation, which the later checks rely on.
  slot.send_confirmation = prepared.confirmation;
  // The expiry thread now also watches the confirmation's deadline.
  owner->wake.notify_all();
  return prepared;
}

Result<void> check_send_confirmation(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const std::shared_ptr<context_consent::SendConfirmation>& confirmation) {
  return check_retained_confirmation(owner, binding, ticket, confirmation,
                                     context_consent::match_retained_send_confirmation);
}

// Repeats all the slot, consent and fact checks under its own lock, so it does not depend on an
// earlier check_send_confirmation. Because the dispatch also runs under that lock, two callers
// cannot both be dispatching at once.
Result<void> consume_send_confirmation(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const std::shared_ptr<context_consent::SendConfirmation>& confirmation) {
  return check_retained_confirmation(owner, binding, ticket, confirmation,
                                     context_consent::dispatch_send_confirmation);
}

}  // namespace tessaline::terminal::context_request_ownership
