// LocalRequestOwner: the owner of the one retained local request review of
// the process, and `ReviewTicket`, the name of that review that the front
// end holds and sends back with every later step.
//
// A retained request lives only in memory, for at most its diagnosis
// request's lifetime: the thread "varex-review-expiry" drops it at its
// deadline (or the earlier one of a send confirmation not yet sent) or as
// soon as its diagnosis request is cancelled. Dropping a
// retained request cancels its diagnosis request first; releasing its
// handles frees the single flight once no other handle remains.
//
// Thread-safety: the owner lock (`state`) guards the slot and `closed`; it
// is taken before the local AI slot lock and before any session state lock,
// never after them. `wake` is used only with it. A poisoned lock is never
// repaired: clearing, closing, `shutdown_local_ai_owner` and
// `wake_local_request_owner` still go through it, every other operation
// refuses, and the expiry thread drops the request and ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/desktop_api/session_owners.h"
#include "src/records/record_reader.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_request_ownership {

// Read as any text and any u64: the steps that take a ticket judge its form
// ("Local request ticket invalid.") before they look for the review.
struct ReviewTicket {
  std::string review_id;
  std::uint64_t generation = 0;

  friend bool operator==(const ReviewTicket&, const ReviewTicket&) = default;
};

constexpr auto describe_record(records::RecordTag<ReviewTicket>) {
  using records::field;
  return records::record<ReviewTicket>("ReviewTicket", field("review_id", &ReviewTicket::review_id),
                                       field("generation", &ReviewTicket::generation));
}

inline constexpr std::string_view kTicketInvalid = "Local request ticket invalid.";
inline constexpr std::string_view kOwnerUnavailable = "Local request owner unavailable.";
inline constexpr std::string_view kAnotherRetained = "Another local request is retained.";
inline constexpr std::string_view kOriginalChanged = "Original local request changed.";
inline constexpr std::string_view kLifetimeUnavailable = "Local request lifetime unavailable.";
inline constexpr std::string_view kClearedDuringPreparation =
    "Local request was cleared during preparation.";
inline constexpr std::string_view kExpiryThreadName = "varex-review-expiry";
inline constexpr std::uint64_t kReviewLifetimeSeconds = 120;

// A ticket names a review when its id is 64 lower-case hexadecimal digits
// and its generation is from 1 to 2^53-1, a count the front end's numbers
// hold exactly; otherwise "Local request ticket invalid.".
[[nodiscard]] Result<void> check_local_request_ticket(const ReviewTicket& ticket);

// {"review_id", "generation"}, in this order.
Json write_review_ticket(const ReviewTicket& ticket);

// The exact request reviewed and the completed diagnosis of a retained
// request (their records live with the retention, which reads contexts
// and reviews; the owner only holds and drops them).
struct OriginalRequest;
struct CompletedDiagnosis;

// The one retained request. Move-only; dropping it cancels its diagnosis
// request before any part is released.
struct RetainedRequest {
  RetainedRequest(session::Binding binding, ReviewTicket ticket,
                  std::shared_ptr<OriginalRequest> original,
                  diagnosis_request::DiagnosisRequestHandle diagnosis,
                  diagnosis_request::DiagnosisCancelGuard cancel_guard);
  RetainedRequest(RetainedRequest&&) noexcept = default;
  RetainedRequest& operator=(RetainedRequest&&) = delete;
  RetainedRequest(const RetainedRequest&) = delete;
  ~RetainedRequest();

  session::Binding binding;  // compared in all seven fields
  ReviewTicket ticket;
  // Out of the slot only while the native acknowledgement holds it.
  std::shared_ptr<OriginalRequest> original;
  std::optional<context_consent::ConsentProof> acknowledgement;
  // Stored by the local delivery before it answers; read back by the
  // completed-diagnosis readers.
  std::shared_ptr<CompletedDiagnosis> completed;
  // The local analysis's audit file; dropping it open stamps "cancelled".
  std::optional<local_ai_audit::LocalAiAuditEntry> audit;
  diagnosis_request::DiagnosisCancelGuard cancel_guard;
  // The same request as `original`'s; stays while `original` is out, and
  // every check uses it.
  diagnosis_request::DiagnosisRequestHandle diagnosis;
  // Set once and never replaced: a second claim for the same review is
  // refused, so a cancelled dialog means a new review.
  std::shared_ptr<context_consent::SendConfirmation> send_confirmation;
  std::optional<std::shared_ptr<const context_local_setup::LocalAiOwner>> runtime_owner;
  bool acknowledgement_pending = false;
};

struct OwnerState {
  std::optional<RetainedRequest> slot;
  bool closed = false;  // set once, never cleared
};

// How the expiry thread starts; tests make it fail. Throws
// std::system_error, as std::thread does, when no thread can start.
using ExpiryThreadStarter = std::function<void(std::function<void()> body)>;

struct LocalRequestOwner {
  PoisonableMutex<OwnerState> state;
  // Woken by every retention, every stored send confirmation and every
  // removal of the retained request, so the expiry thread evaluates again
  // at once.
  std::condition_variable wake;
  std::atomic<bool> expiry_started{false};
  // The monotonic clock of the expiry thread; not owned, outlives the owner.
  const Clock* clock = &system_clock();
  ExpiryThreadStarter start_expiry_thread = context_local_setup::start_detached_thread;
};

// Starts the expiry thread once per owner; on failure clears the retained
// request and answers "Local request lifetime unavailable.".
[[nodiscard]] Result<void> spawn_review_expiry_thread(
    const std::shared_ptr<LocalRequestOwner>& owner);

// Drops whatever is retained, also through a poisoned lock.
void clear_retained_request(LocalRequestOwner& owner);

// Drops the retained request when the caller's binding and ticket name it;
// false (no error) otherwise.
[[nodiscard]] Result<bool> cancel_local_request_by_ticket(LocalRequestOwner& owner,
                                                          const session::Binding& binding,
                                                          const ReviewTicket& ticket);

// The consent actions hold one while they work on a retained request;
// dropping it unreleased cancels that request by ticket.
class ContextRequestGuard {
 public:
  ContextRequestGuard(session::Binding binding, ReviewTicket ticket,
                      std::shared_ptr<LocalRequestOwner> owner)
      : binding_(std::move(binding)), ticket_(std::move(ticket)), owner_(std::move(owner)) {}
  ContextRequestGuard(ContextRequestGuard&& other) noexcept
      : binding_(std::move(other.binding_)),
        ticket_(std::move(other.ticket_)),
        owner_(std::move(other.owner_)),
        released_(std::exchange(other.released_, true)) {}
  ContextRequestGuard& operator=(ContextRequestGuard&&) = delete;
  ContextRequestGuard(const ContextRequestGuard&) = delete;
  ~ContextRequestGuard() { release_context_request_guard(*this); }

  void release() { released_ = true; }

 private:
  friend void release_context_request_guard(ContextRequestGuard& guard);
  session::Binding binding_;
  ReviewTicket ticket_;
  std::shared_ptr<LocalRequestOwner> owner_;
  bool released_ = false;
};

// The guard's drop: while unreleased, cancels by ticket and ignores the
// answer; afterwards the guard is released.
void release_context_request_guard(ContextRequestGuard& guard);

// Wakes the expiry thread when the owner still exists.
void wake_local_request_owner(const std::weak_ptr<LocalRequestOwner>& owner);

// Run when the desktop API client is dropped: closes the owner for good,
// drops the retained request and ends the expiry thread.
void close_local_request_owner(LocalRequestOwner& owner);

// Drops a retained review that has a local AI runtime owner and wakes the
// waiters; otherwise changes nothing.
void shutdown_local_ai_owner(LocalRequestOwner& owner);

// The retained review as the desktop API client holds it. The client is
// the one owner of this object; the commands and the expiry thread share
// the LocalRequestOwner behind it. Dropping it, with the client at the end
// of the process, closes the owner for good, which drops the retained
// request and ends the expiry thread.
class ClientRetainedReview final : public desktop_api::RetainedReview {
 public:
  explicit ClientRetainedReview(std::shared_ptr<LocalRequestOwner> owner)
      : owner_(std::move(owner)) {}
  ClientRetainedReview(const ClientRetainedReview&) = delete;
  ClientRetainedReview& operator=(const ClientRetainedReview&) = delete;
  ~ClientRetainedReview() override { close_local_request_owner(*owner_); }

  void clear_retained_request() override;
  void shutdown_local_ai_owner() override;

 private:
  const std::shared_ptr<LocalRequestOwner> owner_;  // never null
};

// Slot match: a retained request with the caller's binding (seven fields),
// the ticket's generation and exactly the ticket's review id.
bool slot_matches(const OwnerState& state, const session::Binding& binding,
                  const ReviewTicket& ticket);

// The sentences a step operation answers at each point of its slot check.
struct SlotCheckSentences {
  std::string_view owner_unavailable = kOwnerUnavailable;
  std::string_view mismatch;
  bool check_ticket_form = true;
  bool check_currency = true;
  // The live steps match only a request with a bound runtime owner.
  bool require_runtime_owner = false;
};

// The opening of every step operation on a retained request: the ticket's
// form before the lock, then the lock, the slot match and (when asked) the
// diagnosis request's currency and identity. The answer holds the lock.
[[nodiscard]] Result<PoisonableMutex<OwnerState>::Guard> check_retained_slot(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket,
    const SlotCheckSentences& sentences);

// Takes the retained request out, drops it (cancelling its diagnosis
// request) and wakes all waiters, all under the caller's lock: for the
// steps whose failure clears the request before they answer.
void drop_retained_request(PoisonableMutex<OwnerState>::Guard& guard, LocalRequestOwner& owner);

}  // namespace tessaline::terminal::context_request_ownership
