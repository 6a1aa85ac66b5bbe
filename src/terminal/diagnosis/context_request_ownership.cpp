#include "src/terminal/diagnosis/context_request_ownership.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "common/hex.h"
#include "platform/thread_name.h"

namespace tessaline::terminal::context_request_ownership {
namespace {

constexpr std::uint64_t kMaxTicketGeneration = 9'007'199'254'740'991;
// The expiry thread's wait when nothing is retained: a wake-up ends it
// early, and a timeout only makes the thread look again.
constexpr std::chrono::hours kIdleWait{1};

using Guard = PoisonableMutex<OwnerState>::Guard;

// Takes the retained request out; the caller drops it once the lock is
// released, so the diagnosis request's cancel wake-ups never run under the
// owner lock.
void take_out(Guard& guard, LocalRequestOwner& owner, std::optional<RetainedRequest>& out) {
  if (guard->slot) {
    out.emplace(std::move(*guard->slot));
    guard->slot.reset();
  }
  owner.wake.notify_all();
}

// The diagnosis deadline, or the earlier deadline of a send confirmation
// that may still be answered or sent.
std::chrono::steady_clock::time_point request_deadline(const RetainedRequest& request) {
  auto deadline = request.diagnosis->deadline;
  const auto& confirmation = request.send_confirmation;
  if (confirmation && context_consent::send_confirmation_pending(*confirmation)) {
    deadline = std::min(deadline, confirmation->deadline);
  }
  return deadline;
}

// Whether the request must be dropped now: its deadline has passed or its
// diagnosis request was cancelled; otherwise how long to wait.
std::optional<std::chrono::nanoseconds> time_left(const RetainedRequest& request,
                                                  const Clock& clock) {
  const auto deadline = request_deadline(request);
  const auto now = clock.steady_now();
  if (request.diagnosis->state->cancel->cancelled() || now >= deadline) return std::nullopt;
  return deadline - now;
}

// One turn of the expiry thread: waits under the owner lock until the
// retained request is due or the owner closes, and drops it. False once
// the thread must end. The request is dropped under the lock (it is the
// thread's only then, and cancelling it wakes only its own signal's
// waiters), but an audit entry it held open is handed to `audit`, so its
// "cancelled" stamp, a durable file write, runs after the lock is released.
bool expire_due_request(LocalRequestOwner& owner,
                        std::optional<local_ai_audit::LocalAiAuditEntry>& audit) {
  std::optional<RetainedRequest> dropped;
  Guard guard = owner.state.lock_through_poison();
  while (true) {
    if (owner.state.is_poisoned() || guard->closed) {
      take_out(guard, owner, dropped);
      return false;
    }
    if (!guard->slot) {
      guard.wait_for(owner.wake, kIdleWait);
      continue;
    }
    if (const auto left = time_left(*guard->slot, *owner.clock)) {
      guard.wait_for(owner.wake, *left);
      continue;
    }
    std::optional<RetainedRequest> expired;
    take_out(guard, owner, expired);
    if (expired) audit = std::exchange(expired->audit, std::nullopt);
    return true;
  }
}

void review_expiry_thread_main(std::shared_ptr<LocalRequestOwner> owner) {
  platform::name_current_thread(kExpiryThreadName);
  bool running = true;
  while (running) {
    std::optional<local_ai_audit::LocalAiAuditEntry> audit;
    running = expire_due_request(*owner, audit);
  }
}

}  // namespace

Result<void> check_local_request_ticket(const ReviewTicket& ticket) {
  if (!is_lower_hex_text(ticket.review_id, 64) || ticket.generation == 0 ||
      ticket.generation > kMaxTicketGeneration) {
    return fail(std::string(kTicketInvalid));
  }
  return {};
}

Json write_review_ticket(const ReviewTicket& ticket) {
  Json out = Json::object();
  out["review_id"] = ticket.review_id;
  out["generation"] = ticket.generation;
  return out;
}

RetainedRequest::RetainedRequest(session::Binding binding_value, ReviewTicket ticket_value,
                                 std::shared_ptr<OriginalRequest> original_value,
                                 diagnosis_request::DiagnosisRequestHandle diagnosis_value,
                                 diagnosis_request::DiagnosisCancelGuard guard)
    : binding(std::move(binding_value)),
      ticket(std::move(ticket_value)),
      original(std::move(original_value)),
      cancel_guard(std::move(guard)),
      diagnosis(std::move(diagnosis_value)) {}

RetainedRequest::~RetainedRequest() {
  if (diagnosis) diagnosis->state->cancel->cancel();
}

bool slot_matches(const OwnerState& state, const session::Binding& binding,
                  const ReviewTicket& ticket) {
  return state.slot && session::same_binding(state.slot->binding, binding) &&
         state.slot->ticket.generation == ticket.generation &&
         state.slot->ticket.review_id == ticket.review_id;
}

Result<void> spawn_review_expiry_thread(const std::shared_ptr<LocalRequestOwner>& owner) {
  if (owner->expiry_started.exchange(true)) return {};
  try {
    owner->start_expiry_thread(
        [held = owner]() mutable { review_expiry_thread_main(std::move(held)); });
  } catch (const std::system_error&) {
    owner->expiry_started.store(false);
    clear_retained_request(*owner);
    return fail(std::string(kLifetimeUnavailable));
  }
  return {};
}

void clear_retained_request(LocalRequestOwner& owner) {
  std::optional<RetainedRequest> dropped;
  Guard guard = owner.state.lock_through_poison();
  take_out(guard, owner, dropped);
}

Result<bool> cancel_local_request_by_ticket(LocalRequestOwner& owner,
                                            const session::Binding& binding,
                                            const ReviewTicket& ticket) {
  TRY(check_local_request_ticket(ticket));
  std::optional<RetainedRequest> dropped;
  auto guard = owner.state.lock();
  if (!guard) return fail(std::string(kOwnerUnavailable));
  if (!slot_matches(**guard, binding, ticket)) return false;
  take_out(*guard, owner, dropped);
  return true;
}

void release_context_request_guard(ContextRequestGuard& guard) {
  if (guard.released_ || !guard.owner_) return;
  guard.released_ = true;
  (void)cancel_local_request_by_ticket(*guard.owner_, guard.binding_, guard.ticket_);
}

void wake_local_request_owner(const std::weak_ptr<LocalRequestOwner>& owner) {
  const std::shared_ptr<LocalRequestOwner> held = owner.lock();
  if (!held) return;
  Guard guard = held->state.lock_through_poison();
  held->wake.notify_all();
}

void close_local_request_owner(LocalRequestOwner& owner) {
  std::optional<RetainedRequest> dropped;
  Guard guard = owner.state.lock_through_poison();
  guard->closed = true;
  take_out(guard, owner, dropped);
}

void shutdown_local_ai_owner(LocalRequestOwner& owner) {
  std::optional<RetainedRequest> dropped;
  Guard guard = owner.state.lock_through_poison();
  if (guard->slot && guard->slot->runtime_owner) take_out(guard, owner, dropped);
}

void ClientRetainedReview::clear_retained_request() {
  context_request_ownership::clear_retained_request(*owner_);
}

void ClientRetainedReview::shutdown_local_ai_owner() {
  context_request_ownership::shutdown_local_ai_owner(*owner_);
}

Result<Guard> check_retained_slot(LocalRequestOwner& owner, const session::Binding& binding,
                                  const ReviewTicket& ticket, const SlotCheckSentences& sentences) {
  if (sentences.check_ticket_form) TRY(check_local_request_ticket(ticket));
  auto guard = owner.state.lock();
  if (!guard) return fail(std::string(sentences.owner_unavailable));
  if (!slot_matches(**guard, binding, ticket) ||
      (sentences.require_runtime_owner && !(*guard)->slot->runtime_owner)) {
    return fail(std::string(sentences.mismatch));
  }
  if (sentences.check_currency) {
    const auto& diagnosis = *(*guard)->slot->diagnosis;
    TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, binding));
    if (diagnosis.request_id != ticket.review_id) {
      return fail(std::string(diagnosis_request::kReviewIdentityChanged));
    }
  }
  return std::move(*guard);
}

void drop_retained_request(Guard& guard, LocalRequestOwner& owner) {
  std::optional<RetainedRequest> dropped;
  take_out(guard, owner, dropped);
  dropped.reset();
}

}  // namespace tessaline::terminal::context_request_ownership
