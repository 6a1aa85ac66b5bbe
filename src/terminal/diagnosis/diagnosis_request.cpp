/*
 * Opens a diagnosis request, judges whether it is still current, and moves its attempt from open
 * through attempting to completed, or to abandoned. Beginning claims the in-flight flag, draws a
 * generation and returns a handle with a cancel guard; an attempt must then be started before
 * completion can succeed. Request, guards and snapshots share one attempt state and cancel signal,
 * so a cancellation through one is seen by the others. The flag is freed when the last handle
 * goes, while a snapshot lets the completed diagnosis be tested after that.
 */
#include "src/terminal/diagnosis/diagnosis_request.h"

#include <algorithm>
#include <limits>

#include "src/terminal/diagnosis/bound_diagnosis.h"

namespace tessaline::terminal::diagnosis_request {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kInvalid = "Diagnosis request lifetime or account invalid.";

bool is_request_id(std::string_view id) {
  // The size test comes first, so an empty id, for which all_of would answer true, is refused.
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool valid_lifetime(std::chrono::nanoseconds lifetime) {
  // Exactly 120 s passes; zero and negative values do not. The positive lower bound also keeps the
  // overflow test in begin_diagnosis_request from overflowing itself.
  return lifetime > std::chrono::nanoseconds::zero() && lifetime <= kLongestDiagnosisLifetime;
}

// The fields both currency tests read, from a request or from a snapshot.
struct CurrencyView {
  // The reference members point into the request or snapshot, so a view must not outlive it.
  const session::Binding& binding;
  const std::atomic<std::uint64_t>& counter;
  const DiagnosisAttemptState& state;
  SteadyTime deadline;
  std::uint64_t generation;
  const DiagnosisFlight& flight;
};

// The six tests in their order; `completed` says which attempt states pass
// the fifth: open or attempting for a live request, completed for a
// completed diagnosis.
bool currency_holds(const CurrencyView& view, const session::Binding& given, bool completed) {
  if (!session::same_binding(given, view.binding)) return false;
  // A binding made under account generation 7 fails once the counter reads 8, even though both
  // bindings still agree.
  if (view.counter.load() != view.binding.account_generation) return false;
  if (view.state.cancel->cancelled()) return false;
  // Strictly before: a clock reading equal to the deadline already counts as expired.
  if (!(view.flight.clock->steady_now() < view.deadline)) return false;
  const Attempt attempt = view.state.attempt.load();
  const bool admitted = completed ? attempt == Attempt::kCompleted
                                  : attempt == Attempt::kOpen || attempt == Attempt::kAttempting;
  if (!admitted) return false;
  // Generation 4 fails once a later begin has raised the counter to 5. This matters mainly for
  // snapshots, since a begin takes the in-flight flag, which a live request holds, before it
  // draws.
  return view.flight.diagnosis_generation.load() == view.generation;
}

CurrencyView view_of(const DiagnosisRequest& request) {
  return CurrencyView{request.binding,    *request.account_generation_counter,
                      *request.state,     request.deadline,
                      request.generation, *request.flight};
}

bool swap_attempt(DiagnosisAttemptState& state, Attempt from, Attempt to) {
  // The strong form does not fail spuriously, so false proves that the attempt was in another
  // state than `from`; the state is then left unchanged.
  return state.attempt.compare_exchange_strong(from, to);
}

}  // namespace

void CancelSignal::cancel() {
  // A second cancel finds nobody to wake: every waiter that registered
  // before the first was woken by it, every later one saw the flag.
  if (cancelled_.exchange(true)) return;
  // The flag is set before this lock is taken, so a waiter that read it as false under the lock is
  // already listed or asleep by now and gets its wake-up.
  std::lock_guard hold(mutex_);
  for (auto& [id, wake] : waiters_) {
    (void)id;
    // Runs with mutex_ held, so a wake-up that registers, waits or drops a registration on this
    // same signal would deadlock.
    wake();
  }
  waiters_.clear();
  woken_.notify_all();
}

CancelSignal::Registration CancelSignal::on_cancel(std::function<void()> wake) {
  {
    std::lock_guard hold(mutex_);
    if (!cancelled_.load()) {
      const std::uint64_t id = next_id_++;
      waiters_.emplace_back(id, std::move(wake));
      // The registration keeps a bare pointer to this signal, which therefore has to outlive it.
      return Registration(this, id);
    }
  }
  // Fired already, and with the waiter list done: no wake-up is pending.
  wake();
  return Registration();
}

CancelSignal::Registration::~Registration() {
  if (signal_ == nullptr) return;
  // Blocks while cancel() is running wake-ups, so afterwards the callback can no longer touch what
  // it captured by reference. The caller must not hold a lock that the wake-up takes.
  std::lock_guard hold(signal_->mutex_);
  std::erase_if(signal_->waiters_, [this](const auto& entry) { return entry.first == id_; });
}

bool CancelSignal::wait_until(SteadyTime deadline) {
  std::unique_lock hold(mutex_);
  // Returns the predicate's value, so a spurious wake-up keeps waiting and a cancel that coincides
  // with the deadline still gives true.
  return woken_.wait_until(hold, deadline, [this] { return cancelled_.load(); });
}

DiagnosisRequest::DiagnosisRequest(session::Binding binding_value, std::string id,
                                   SteadyTime deadline_value,
                                   std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                                   std::shared_ptr<DiagnosisAttemptState> state_value,
                                   std::uint64_t generation_value,
                                   std::shared_ptr<DiagnosisFlight> flight_value)
    : binding(std::move(binding_value)),
      request_id(std::move(id)),
      deadline(deadline_value),
      account_generation_counter(std::move(counter)),
      state(std::move(state_value)),
      generation(generation_value),
      flight(std::move(flight_value)) {}

DiagnosisRequest::~DiagnosisRequest() {
  // The last handle: nobody can be attempting or completing any more, only
  // snapshots remain, and they never change the attempt.
  if (state->attempt.load() != Attempt::kCompleted) {
    state->attempt.store(Attempt::kAbandoned);
    state->cancel->cancel();
  }
  // Freed last, so that no new request can begin before this one is abandoned and cancelled.
  flight->diagnosis_in_flight.store(false);
}

DiagnosisCancelGuard& DiagnosisCancelGuard::operator=(DiagnosisCancelGuard&& other) noexcept {
  if (this != &other) {
    if (state_) state_->cancel->cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

DiagnosisCancelGuard::~DiagnosisCancelGuard() {
  // This also ends a completed diagnosis, because the currency test of a snapshot reads the same
  // cancel signal.
  if (state_) state_->cancel->cancel();
}

DiagnosisAttemptGuard::~DiagnosisAttemptGuard() {
  if (request_ && swap_attempt(*request_->state, Attempt::kAttempting, Attempt::kAbandoned)) {
    request_->state->cancel->cancel();
  }
}

OriginalResponseGuard::~OriginalResponseGuard() {
  // The attempt state is not consulted, so a holder that wants the request to live on has to call
  // disarm() first.
  if (armed_ && request_) request_->state->cancel->cancel();
}

Result<BegunDiagnosisRequest> begin_diagnosis_request(
    std::shared_ptr<DiagnosisFlight> flight, const session::Binding& binding,
    std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::string_view request_id,
    std::chrono::nanoseconds lifetime) {
  if (!is_request_id(request_id) || !valid_lifetime(lifetime) ||
      counter->load() != binding.account_generation)
    return fail(std::string(kInvalid));
  const SteadyTime now = flight->clock->steady_now();
  // Compared by subtraction because now + lifetime could overflow: with 50 s left before the
  // clock's maximum, a lifetime of 120 s is refused.
  if (now.time_since_epoch().count() >
      std::numeric_limits<SteadyTime::rep>::max() -
          std::chrono::duration_cast<SteadyTime::duration>(lifetime).count())
    return fail("Diagnosis deadline unavailable.");
  const SteadyTime deadline = now + std::chrono::duration_cast<SteadyTime::duration>(lifetime);

  bool idle = false;
  // Claimed before a generation is drawn, so a begin refused here does not make the running
  // request stale.
  if (!flight->diagnosis_in_flight.compare_exchange_strong(idle, true))
    return fail("Another diagnosis request is still finishing.");
  auto generation = next_diagnosis_generation(*flight);
  if (!generation) {
    // No request object exists yet whose destructor would free the flag.
    flight->diagnosis_in_flight.store(false);
    return std::unexpected(generation.error());
  }
  auto state = std::make_shared<DiagnosisAttemptState>();
  DiagnosisRequestHandle request(new DiagnosisRequest(
      binding, std::string(request_id), deadline, std::move(counter), state, *generation, flight));
  // Declared after the request, so on an early return the guard cancels first, then the request's
  // destructor abandons it and frees the flag.
  DiagnosisCancelGuard guard(std::move(state));
  // A request that is stale at birth (the account moved meanwhile) is
  // dropped here, which abandons it and frees the single flight.
  TRY(check_diagnosis_request_current(*request, binding));
  return BegunDiagnosisRequest{std::move(request), std::move(guard)};
}

Result<std::uint64_t> next_diagnosis_generation(DiagnosisFlight& flight) {
  std::uint64_t seen = flight.diagnosis_generation.load();
  while (seen < kLargestDiagnosisGeneration) {
    // A failed exchange reloads `seen`, and the loop tests the limit again. From 2^53-2 the call
    // returns 2^53-1; the next one fails and leaves the counter there.
    if (flight.diagnosis_generation.compare_exchange_weak(seen, seen + 1)) return seen + 1;
  }
  return fail("Diagnosis generation capacity exhausted. Restart the app.");
}

Result<void> check_diagnosis_request_current(const DiagnosisRequest& request,
                                             const session::Binding& binding) {
  if (!currency_holds(view_of(request), binding, false))
    return fail(std::string(kDiagnosisNotCurrent));
  return {};
}

Result<void> check_local_request_review_identity(const DiagnosisRequest& request,
                                                 const session::Binding& binding,
                                                 std::string_view review_id) {
  TRY(check_diagnosis_request_current(request, binding));
  if (review_id != request.request_id) return fail(std::string(kReviewIdentityChanged));
  return {};
}

Result<OriginalResponseGuard> claim_original_response_attempt(const DiagnosisRequestHandle& request,
                                                              const session::Binding& binding,
                                                              std::string_view review_id) {
  TRY(check_local_request_review_identity(*request, binding, review_id));
  std::uint8_t unclaimed = 0;
  // The claim is never given back: a failure of the second check below still uses it up, while a
  // failure of the first check leaves it unclaimed.
  if (!request->state->original_response_attempted.compare_exchange_strong(unclaimed, 1))
    return fail("This original response was already attempted.");
  DiagnosisRequestHandle held = request;
  // Repeated because the request may have gone stale between the first check and the claim.
  if (auto again = check_local_request_review_identity(*held, binding, review_id); !again) {
    held->state->cancel->cancel();
    return std::unexpected(again.error());
  }
  return OriginalResponseGuard(std::move(held));
}

std::optional<DiagnosisAttemptGuard> start_diagnosis_attempt(
    const DiagnosisRequestHandle& request) {
  if (!swap_attempt(*request->state, Attempt::kOpen, Attempt::kAttempting)) return std::nullopt;
  // The guard holds its own handle, so the request and its in-flight flag stay alive for as long
  // as the attempt runs.
  return std::optional<DiagnosisAttemptGuard>(std::in_place, request);
}

Result<void> complete_diagnosis_request(DiagnosisRequestHandle handle,
                                        const session::Binding& binding) {
  const DiagnosisRequest& request = *handle;
  DiagnosisAttemptState& state = *request.state;
  if (auto current = check_diagnosis_request_current(request, binding); !current) {
    // The cancel is sent only if this call ended the attempt; an open request is left open.
    if (swap_attempt(state, Attempt::kAttempting, Attempt::kAbandoned)) state.cancel->cancel();
    return current;
  }
  // An open request passes the currency test but fails here, as does the loser of two racing
  // completions.
  if (!swap_attempt(state, Attempt::kAttempting, Attempt::kCompleted))
    return fail("Diagnosis request cannot complete again.");
  // The account or a cancel may have moved between the test and the swap;
  // a completion is only kept when nothing did. The generation is not asked
  // again: a newer request makes the completed diagnosis stale, which its
  // readers test through the snapshot.
  const bool still =
      session::same_binding(binding, request.binding) &&
      request.account_generation_counter->load() == request.binding.account_generation &&
      !state.cancel->cancelled() && request.flight->clock->steady_now() < request.deadline;
  if (!still) {
    // A plain store is enough, since the swaps in this code start from open or attempting and the
    // handle held here keeps the destructor from running.
    state.attempt.store(Attempt::kAbandoned);
    state.cancel->cancel();
    return fail("Diagnosis account changed at completion.");
  }
  return {};
}

DiagnosisRequestSnapshot snapshot_diagnosis_request(const DiagnosisRequest& request) {
  // The counter, state and flight are shared, not frozen, so the snapshot goes on seeing later
  // cancellations, account changes and newer generations.
  return DiagnosisRequestSnapshot{request.binding,
                                  request.request_id,
                                  request.deadline,
                                  request.generation,
                                  request.account_generation_counter,
                                  request.state,
                                  request.flight};
}

bool completed_diagnosis_is_current(const DiagnosisRequestSnapshot& snapshot,
                                    const session::Binding& binding) {
  const CurrencyView view{snapshot.binding,    *snapshot.account_generation_counter,
                          *snapshot.state,     snapshot.deadline,
                          snapshot.generation, *snapshot.flight};
  // The request's deadline still applies after completion, so a completed diagnosis stops being
  // current when it passes.
  return currency_holds(view, binding, true);
}

bool completed_diagnosis_matches_request(const DiagnosisRequestSnapshot& snapshot,
                                         const BoundDiagnosisCandidate& candidate,
                                         const session::Binding& binding) {
  // The identity comparisons come first; a candidate of generation 4 is refused against a snapshot
  // of generation 5 without asking the clock.
  return session::same_binding(candidate.binding, snapshot.binding) &&
         candidate.review_id == snapshot.request_id &&
         candidate.runtime_generation == snapshot.generation &&
         candidate.source_check_state == kAuthenticatedSourcesRechecked &&
         completed_diagnosis_is_current(snapshot, binding);
}

}  // namespace tessaline::terminal::diagnosis_request
