// The diagnosis request: the short-lived permission to carry one reviewed
// context to one AI destination, and the guards that end it.
//
// At most one request is alive in the process (the single flight), every
// request draws a generation from one counter so that a newer request makes
// every older one (and every completed diagnosis of an older one) stale, and
// every request is bound to the account generation of the desktop API
// client. Both process-wide facts live in one `DiagnosisFlight` held with
// the application's other diagnosis owners; tests make their own.
//
// Thread-safety: no operation takes a lock of its own; every state change is
// a sequentially consistent atomic operation, so these run safely under any
// caller's lock (the request owner's in particular) and from any thread. The
// cancel signal's waiter list is behind a leaf lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal {
struct BoundDiagnosisCandidate;
}  // namespace tessaline::terminal

namespace tessaline::terminal::diagnosis_request {

inline constexpr std::uint64_t kLargestDiagnosisGeneration = (std::uint64_t{1} << 53) - 1;
inline constexpr std::chrono::seconds kLongestDiagnosisLifetime{120};
inline constexpr std::string_view kDiagnosisNotCurrent =
    "Diagnosis request cancelled, expired or account changed.";
inline constexpr std::string_view kReviewIdentityChanged = "Local request review identity changed.";
// The source check state of a candidate whose sources were captured again
// around its acceptance: the only one a completed diagnosis may carry.
inline constexpr std::string_view kAuthenticatedSourcesRechecked =
    "authenticated_sources_rechecked";

// The process's diagnosis generation counter and single-flight flag.
struct DiagnosisFlight {
  explicit DiagnosisFlight(const Clock& monotonic = system_clock()) : clock(&monotonic) {}
  DiagnosisFlight(const DiagnosisFlight&) = delete;
  DiagnosisFlight& operator=(const DiagnosisFlight&) = delete;

  // The last generation handed out; the first request gets 1.
  std::atomic<std::uint64_t> diagnosis_generation{0};
  // True while a request object exists, and briefly inside a begin.
  std::atomic<bool> diagnosis_in_flight{false};
  // The monotonic clock of deadlines; not owned, outlives the flight.
  const Clock* clock;
};

// Fires once and for good. Cancelling stores the flag first and then wakes
// every waiter, so a woken waiter always sees it set; a waiter registers
// before it reads the flag, so no cancellation between the two is missed.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  bool cancelled() const { return cancelled_.load(); }
  void cancel();

  // A registered wake-up: `wake` runs once on the cancelling thread (or at
  // once, here, when the signal has already fired). It must be short and
  // must take no lock a canceller may hold; an asynchronous waiter posts to
  // its own executor from it. Dropping the registration unregisters it and
  // waits out a wake-up that is running.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancelSignal;
    Registration(CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    CancelSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> wake);

  // Blocks until cancelled or `deadline`; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards waiters_ and next_id_; a leaf lock
  std::condition_variable woken_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
  std::uint64_t next_id_ = 1;
};

enum class Attempt : std::uint8_t { kOpen = 0, kAttempting = 1, kAbandoned = 2, kCompleted = 3 };

struct DiagnosisAttemptState {
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  // 0 or 1; set once by claim_original_response_attempt.
  std::atomic<std::uint8_t> original_response_attempted{0};
  std::atomic<Attempt> attempt{Attempt::kOpen};
};

struct BegunDiagnosisRequest;

// Immutable after creation; every handle sees the same object. Dropping the
// last handle abandons and cancels it unless it completed, and then frees
// the single flight.
class DiagnosisRequest {
 public:
  DiagnosisRequest(const DiagnosisRequest&) = delete;
  DiagnosisRequest& operator=(const DiagnosisRequest&) = delete;
  ~DiagnosisRequest();

  const session::Binding binding;  // compared in all seven fields
  const std::string request_id;    // the review_id it serves
  const std::chrono::steady_clock::time_point deadline;
  const std::shared_ptr<const std::atomic<std::uint64_t>> account_generation_counter;
  const std::shared_ptr<DiagnosisAttemptState> state;
  const std::uint64_t generation;
  const std::shared_ptr<DiagnosisFlight> flight;

 private:
  friend Result<BegunDiagnosisRequest> begin_diagnosis_request(
      std::shared_ptr<DiagnosisFlight>, const session::Binding&,
      std::shared_ptr<const std::atomic<std::uint64_t>>, std::string_view,
      std::chrono::nanoseconds);
  DiagnosisRequest(session::Binding binding, std::string request_id,
                   std::chrono::steady_clock::time_point deadline,
                   std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                   std::shared_ptr<DiagnosisAttemptState> state, std::uint64_t generation,
                   std::shared_ptr<DiagnosisFlight> flight);
};

using DiagnosisRequestHandle = std::shared_ptr<const DiagnosisRequest>;

// Dropping it cancels the request. The retained review keeps it, so that
// dropping the review cancels its request.
class DiagnosisCancelGuard {
 public:
  explicit DiagnosisCancelGuard(std::shared_ptr<DiagnosisAttemptState> state)
      : state_(std::move(state)) {}
  DiagnosisCancelGuard(DiagnosisCancelGuard&&) noexcept = default;
  DiagnosisCancelGuard& operator=(DiagnosisCancelGuard&& other) noexcept;
  DiagnosisCancelGuard(const DiagnosisCancelGuard&) = delete;
  ~DiagnosisCancelGuard();

 private:
  std::shared_ptr<DiagnosisAttemptState> state_;
};

// Held while an attempt runs. Dropping it turns attempting into abandoned
// and then cancels; after a completion the turn fails and nothing happens.
class DiagnosisAttemptGuard {
 public:
  explicit DiagnosisAttemptGuard(DiagnosisRequestHandle request) : request_(std::move(request)) {}
  DiagnosisAttemptGuard(DiagnosisAttemptGuard&&) noexcept = default;
  DiagnosisAttemptGuard& operator=(DiagnosisAttemptGuard&&) = delete;
  DiagnosisAttemptGuard(const DiagnosisAttemptGuard&) = delete;
  ~DiagnosisAttemptGuard();

  const DiagnosisRequestHandle& request() const { return request_; }

 private:
  DiagnosisRequestHandle request_;
};

// Dropping it while armed cancels the request; the attempt is not touched.
class OriginalResponseGuard {
 public:
  explicit OriginalResponseGuard(DiagnosisRequestHandle request) : request_(std::move(request)) {}
  OriginalResponseGuard(OriginalResponseGuard&& other) noexcept
      : request_(std::move(other.request_)), armed_(std::exchange(other.armed_, false)) {}
  OriginalResponseGuard& operator=(OriginalResponseGuard&&) = delete;
  OriginalResponseGuard(const OriginalResponseGuard&) = delete;
  ~OriginalResponseGuard();

  const DiagnosisRequestHandle& request() const { return request_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  DiagnosisRequestHandle request_;
  bool armed_ = true;
};

// A plain copy that holds no reference to the request itself, so it does not
// keep the single flight busy.
struct DiagnosisRequestSnapshot {
  session::Binding binding;
  std::string request_id;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_generation_counter;
  std::shared_ptr<DiagnosisAttemptState> state;
  std::shared_ptr<DiagnosisFlight> flight;
};

struct BegunDiagnosisRequest {
  DiagnosisRequestHandle request;
  DiagnosisCancelGuard cancel_guard;
};

// Opens the one diagnosis request of the process for `request_id` (64
// lower-case hex characters) with a lifetime above zero and at most 120 s,
// under the binding's account generation, which `counter` must still read.
[[nodiscard]] Result<BegunDiagnosisRequest> begin_diagnosis_request(
    std::shared_ptr<DiagnosisFlight> flight, const session::Binding& binding,
    std::shared_ptr<const std::atomic<std::uint64_t>> counter, std::string_view request_id,
    std::chrono::nanoseconds lifetime);

// The next generation, 1 to 2^53-1 without gaps; used by the begin only.
[[nodiscard]] Result<std::uint64_t> next_diagnosis_generation(DiagnosisFlight& flight);

// Same binding (seven fields), same account, not cancelled, before the
// deadline, open or attempting, and no newer request begun.
[[nodiscard]] Result<void> check_diagnosis_request_current(const DiagnosisRequest& request,
                                                           const session::Binding& binding);
// The currency test, then the review id against the request id.
[[nodiscard]] Result<void> check_local_request_review_identity(const DiagnosisRequest& request,
                                                               const session::Binding& binding,
                                                               std::string_view review_id);
// Once per request: the original response may be prepared.
[[nodiscard]] Result<OriginalResponseGuard> claim_original_response_attempt(
    const DiagnosisRequestHandle& request, const session::Binding& binding,
    std::string_view review_id);

// Turns the request from open to attempting; nothing when it was not open
// (the attempting operation answers its own sentence then).
[[nodiscard]] std::optional<DiagnosisAttemptGuard> start_diagnosis_attempt(
    const DiagnosisRequestHandle& request);

// Completes an attempting request exactly once; the handle is consumed.
[[nodiscard]] Result<void> complete_diagnosis_request(DiagnosisRequestHandle handle,
                                                      const session::Binding& binding);

DiagnosisRequestSnapshot snapshot_diagnosis_request(const DiagnosisRequest& request);
// The currency test of a completed request, through its snapshot.
bool completed_diagnosis_is_current(const DiagnosisRequestSnapshot& snapshot,
                                    const session::Binding& binding);
// The candidate is the completed diagnosis of exactly this request.
bool completed_diagnosis_matches_request(const DiagnosisRequestSnapshot& snapshot,
                                         const BoundDiagnosisCandidate& candidate,
                                         const session::Binding& binding);

}  // namespace tessaline::terminal::diagnosis_request
