// The exact send confirmation's operations: the facts a retained request
// would have the user confirm, the confirmation and its dialog text, the
// user's answer, and the two checks that bind a later send to what the
// user confirmed (the one before the send starts and the one that moves
// the confirmation to dispatched right before the provider request).
//
// A confirmation lives at most 30 seconds and never past its diagnosis
// request; any change of account, ticket, review, wire request or time
// makes it stale, and the only way forward is a new review.
//
// Thread-safety: the facts, preparation, match and dispatch run under the
// local request owner's lock (its steps call them); the self-check and the
// answer run without it, on the dialog's blocking task, and rely only on
// the immutable facts, the shared diagnosis request and the atomic attempt.
#pragma once

#include <memory>

#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"

namespace tessaline::context_consent {

inline constexpr std::string_view kSendNotConfirmed =
    "AI request was not sent. Prepare a new review when ready.";
// The longest dialog text, in bytes.
inline constexpr std::size_t kSendConfirmationTextLimit = 16'384;

// The facts the current retained state would have confirmed: the ticket
// still names the retained review, the review still verifies and its wire
// request was prepared.
[[nodiscard]] Result<SendConfirmationFacts> check_exact_send_confirmation(
    const terminal::context_request_ownership::OriginalRequest& original,
    const terminal::session::Binding& authority,
    const terminal::context_request_ownership::ReviewTicket& ticket);

// A prepared confirmation and the text its dialog shows (it holds the
// redacted question, so it lives in a wiping buffer).
struct PreparedSendConfirmation {
  SecretString text;
  std::shared_ptr<SendConfirmation> confirmation;
};

[[nodiscard]] Result<PreparedSendConfirmation> prepare_exact_send_confirmation(
    const terminal::context_request_ownership::OriginalRequest& original,
    const terminal::session::Binding& authority,
    const terminal::context_request_ownership::ReviewTicket& ticket,
    std::weak_ptr<terminal::context_request_ownership::LocalRequestOwner> owner);

// The common comparison: the diagnosis request is current for the facts'
// authority and review, the facts are the confirmation's, the deadline is
// ahead and the attempt is `expected`.
[[nodiscard]] Result<void> check_send_confirmation_review(const SendConfirmation& confirmation,
                                                          const SendConfirmationFacts& facts,
                                                          SendAttempt expected);

// Records the user's answer: the confirmation, now confirmed, once. An
// expiry while the dialog was open is reported even for "Cancel"; a cancel
// in time releases it (release_send_confirmation), so the declined request
// ends at once instead of at its deadline.
[[nodiscard]] Result<std::shared_ptr<SendConfirmation>> apply_send_confirmation_answer(
    std::shared_ptr<SendConfirmation> confirmation, bool confirmed);

// Lets go of a confirmation that was never sent: one still waiting for the
// answer or confirmed moves to abandoned, raises its diagnosis request's
// cancel signal and wakes the request owner's waiters, so the expiry
// thread clears the retained request and the single flight is free again.
// A dispatched or already abandoned one is left as it is. Takes no lock
// but the owner's, for the wake-up; never call it under that lock.
void release_send_confirmation(const std::shared_ptr<SendConfirmation>& held);

// Before the send starts: the presented confirmation is the retained
// instance and confirmed for the facts of the current retained state.
[[nodiscard]] Result<void> match_retained_send_confirmation(
    const std::shared_ptr<SendConfirmation>& presented, const SendConfirmationFacts& facts,
    const std::shared_ptr<SendConfirmation>& retained);

// Right before the provider request: the match, then confirmed to
// dispatched exactly once, then the request and the deadline once more.
[[nodiscard]] Result<void> dispatch_send_confirmation(
    const std::shared_ptr<SendConfirmation>& presented, const SendConfirmationFacts& facts,
    const std::shared_ptr<SendConfirmation>& retained);

}  // namespace tessaline::context_consent
