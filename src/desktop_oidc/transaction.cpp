/*
 * Keeps at most one sign-in transaction in the slot and settles each with a single outcome. Begin
 * stores it, the check tells whether it may proceed, the first delivery decides it, and cancel or
 * clear takes it out.
 */
#include "src/desktop_oidc/transaction.h"

namespace tessaline::desktop_oidc {

// Any stored outcome, even a success, counts as cancelled here, because nothing may proceed on a
// settled transaction. Takes the outcome lock, so callers release it first.
Result<void> check_pending_oidc_sign_in(OrgSignInTransaction& transaction) {
  if (transaction.account_counter->load() != transaction.account_generation_at_start)
    return fail(kCancelled);
  if (std::chrono::steady_clock::now() >= transaction.deadline) return fail(kExpired);
  auto outcome = transaction.outcome.lock();
  if (!outcome) return fail(kPreservedAccount);
  if (**outcome) return fail(kCancelled);
  return {};
}

void deliver_org_sign_in_outcome(OrgSignInTransaction& transaction, OrgSignInOutcome outcome) {
  if (auto held = transaction.outcome.lock()) {
    if (!**held) **held = std::move(outcome);
  }
  transaction.notifier.wake_all();
}

void cancel_pending_org_sign_in(OrgSignInSlot& slot) {
  // Advanced before the lock is taken. A concurrent begin either sees the new count and refuses,
  // or has stored its transaction by the time this call gets the lock and finds it.
  slot.attempt_generation.fetch_add(1);
  slot.notifier.wake_all();
  auto pending = slot.pending.lock();
  if (!pending) return;
  std::shared_ptr<OrgSignInTransaction> taken = std::move(**pending);
  (*pending)->reset();
  if (taken) deliver_org_sign_in_outcome(*taken, {false, false, kCancelled});
}

void clear_pending_org_sign_in(OrgSignInSlot& slot, const OrgSignInTransaction* transaction) {
  auto pending = slot.pending.lock();
  if (!pending) return;
  // The same object, not an equal one: a newer transaction stays.
  if ((*pending)->get() == transaction) (*pending)->reset();
}

Result<std::shared_ptr<OrgSignInTransaction>> begin_org_sign_in(OrgSignInSlot& slot,
                                                                const BeginArguments& arguments) {
  auto pending = slot.pending.lock();
  if (!pending) return fail(kPreservedAccount);
  if (slot.attempt_generation.load() != arguments.attempt_generation) return fail(kCancelled);
  std::shared_ptr<OrgSignInTransaction>& held = **pending;
  if (held) {
    // A transaction that still passes the check blocks a new one; one that has expired or been
    // settled is replaced.
    if (check_pending_oidc_sign_in(*held)) return fail(kAlreadyOpen);
    std::shared_ptr<OrgSignInTransaction> old = std::move(held);
    held.reset();
    deliver_org_sign_in_outcome(*old, {false, false, kExpired});
  }
  if (arguments.account_counter->load() != arguments.account_generation) return fail(kCancelled);
  auto transaction = std::make_shared<OrgSignInTransaction>();
  for (SecretString* token : {&transaction->state, &transaction->nonce, &transaction->verifier,
                              &transaction->transaction_secret}) {
    auto made = random_org_sign_in_token(*arguments.random);
    // `held` is assigned only at the end, so a failed token leaves the slot empty, without a
    // half-filled transaction.
    if (!made) return fail(made.error());
    *token = std::move(*made);
  }
  // The lifetime starts here, after the status request: the default 300'000 ms gives five minutes
  // from this point.
  transaction->deadline = std::chrono::steady_clock::now() + arguments.lifetime;
  transaction->configuration = arguments.configuration;
  transaction->account_counter = arguments.account_counter;
  transaction->account_generation_at_start = arguments.account_generation;
  transaction->link = arguments.link;
  held = transaction;
  return transaction;
}

// Returns a shared copy, so the caller can use the transaction after the lock is released and the
// slot cleared.
std::shared_ptr<OrgSignInTransaction> pending_org_sign_in(OrgSignInSlot& slot) {
  auto pending = slot.pending.lock();
  if (!pending) return nullptr;
  return **pending;
}

}  // namespace tessaline::desktop_oidc
