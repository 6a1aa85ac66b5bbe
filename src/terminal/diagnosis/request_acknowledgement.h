// The acknowledgement and exact-send steps of a retained local request: the
// native acknowledgement of the exact request (claimed out of the slot,
// put back while its dialog is shown, taken again to be signed, retained
// with its consent) and, for the send, the one exact send confirmation
// (claimed, matched before the send starts and consumed right before the
// provider request).
//
// Every step begins with the owner's slot check (ticket form, lock, the
// caller's binding and ticket, the diagnosis request's currency and review
// identity) and answers the first failing check's sentence. A step that
// fails changes nothing, except that an original request or consent given
// to it by value is dropped.
//
// Thread-safety: each step is one critical section under the owner lock;
// the checks of an original request passed in by value run before it. The
// consent, saved-context and confirmation checks run while the lock is
// held. Only `claim_send_confirmation` wakes the owner's waiters.
#pragma once

#include <memory>

#include "common/result.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/send_confirmation.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_request_ownership {

inline constexpr std::string_view kAlreadyAcknowledged =
    "This request was already acknowledged or is being acknowledged.";
inline constexpr std::string_view kAcknowledgementPending =
    "Original acknowledgement is still pending.";
inline constexpr std::string_view kOriginalIsUnavailable = "Original request is unavailable.";
inline constexpr std::string_view kAcknowledgementIsUnavailable =
    "Original acknowledgement is unavailable.";

// The retained original request, taken out for the native acknowledgement.
[[nodiscard]] Result<std::shared_ptr<OriginalRequest>> claim_request_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// Puts the claimed original back while the acknowledgement dialog is shown.
[[nodiscard]] Result<void> begin_acknowledgement_dialog(LocalRequestOwner& owner,
                                                        const session::Binding& binding,
                                                        const ReviewTicket& ticket,
                                                        std::shared_ptr<OriginalRequest> original);

// Takes the original out again after the dialog, to be signed.
[[nodiscard]] Result<std::shared_ptr<OriginalRequest>> finish_original_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// Keeps the original with its signed consent: the request is acknowledged.
[[nodiscard]] Result<void> retain_original_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    std::shared_ptr<OriginalRequest> original, context_consent::ConsentProof acknowledgement);

// A copy of the retained consent (also known as the native acknowledgement
// check).
[[nodiscard]] Result<context_consent::ConsentProof> read_native_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// The acknowledged request, verified again, with its one original response
// attempt claimed: what the local model runtime is sent.
[[nodiscard]] Result<terminal_provider::PreparedOriginalResponse> check_acknowledged_request(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// Prepares and retains the one exact send confirmation of the acknowledged
// request; the dialog text and a handle of it.
[[nodiscard]] Result<context_consent::PreparedSendConfirmation> claim_send_confirmation(
    const std::shared_ptr<LocalRequestOwner>& owner, const session::Binding& binding,
    const ReviewTicket& ticket);

// The caller's confirmation is the retained instance, confirmed, for the
// current retained state; changes nothing.
[[nodiscard]] Result<void> check_send_confirmation(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const std::shared_ptr<context_consent::SendConfirmation>& confirmation);

// As check_send_confirmation, then dispatched exactly once: the last check
// before the provider request (also known as the transport's check).
[[nodiscard]] Result<void> consume_send_confirmation(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const std::shared_ptr<context_consent::SendConfirmation>& confirmation);

}  // namespace tessaline::terminal::context_request_ownership
