// SendConfirmation: the one exact send confirmation of a retained local
// request review, the user's permission for one send of exactly the wire
// request the facts describe. The local request owner keeps it in the
// retained request (and its expiry thread watches its deadline); the send
// and the dialog task hold further handles of the same instance.
//
// Only a handle of the very instance the owner keeps counts: two
// confirmations of equal content are different confirmations.
//
// Thread-safety: immutable after creation except `attempt`, which moves
// forward only by single compare-and-swap operations and never back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_request_ownership {
struct LocalRequestOwner;
}  // namespace tessaline::terminal::context_request_ownership

namespace tessaline::context_consent {

inline constexpr std::string_view kSendConfirmationStale =
    "Exact send confirmation is missing, expired or no longer current. Prepare a new review.";
inline constexpr std::chrono::seconds kSendConfirmationLifetime{30};

enum class SendAttempt : std::uint8_t {
  prepared = 0,    // waiting for the user's answer
  confirmed = 1,   // the user chose "Send request"
  dispatched = 2,  // the provider request is going out; accepted by nothing
  // Released unsent: the user declined, or the send let go of its claim
  // while it waited for the answer or after the confirmation; its
  // diagnosis request is cancelled, and nothing accepts it.
  abandoned = 3,
};

// What the user is asked to confirm, compared field by field.
struct SendConfirmationFacts {
  terminal::session::Binding authority;  // all seven fields
  std::string review_id;
  std::uint64_t generation = 0;
  std::string payload_digest;
  std::string body_digest;
  std::string model_id;
  std::uint64_t body_bytes = 0;
  bool stream = false;
};

inline bool same_send_facts(const SendConfirmationFacts& a, const SendConfirmationFacts& b) {
  return a.stream == b.stream && terminal::session::same_binding(a.authority, b.authority) &&
         a.generation == b.generation && a.review_id == b.review_id &&
         a.payload_digest == b.payload_digest && a.body_digest == b.body_digest &&
         a.body_bytes == b.body_bytes && a.model_id == b.model_id;
}

struct SendConfirmation {
  SendConfirmation(SendConfirmationFacts facts_value,
                   std::chrono::steady_clock::time_point deadline_value,
                   terminal::diagnosis_request::DiagnosisRequestHandle diagnosis,
                   std::weak_ptr<terminal::context_request_ownership::LocalRequestOwner> held_by)
      : facts(std::move(facts_value)),
        deadline(deadline_value),
        diagnosis_request(std::move(diagnosis)),
        owner(std::move(held_by)) {}
  SendConfirmation(const SendConfirmation&) = delete;
  SendConfirmation& operator=(const SendConfirmation&) = delete;

  const SendConfirmationFacts facts;
  // The earlier of the preparation instant plus 30 s and the diagnosis
  // deadline, on the diagnosis request's monotonic clock (its flight's).
  const std::chrono::steady_clock::time_point deadline;
  const terminal::diagnosis_request::DiagnosisRequestHandle diagnosis_request;
  // Does not keep the owner alive.
  const std::weak_ptr<terminal::context_request_ownership::LocalRequestOwner> owner;
  std::atomic<SendAttempt> attempt{SendAttempt::prepared};
};

// While prepared or confirmed the confirmation's deadline also bounds the
// retained request; once dispatched only the diagnosis deadline does (an
// abandoned one has cancelled its diagnosis request, which ends the
// retained request at once).
inline bool send_confirmation_pending(const SendConfirmation& confirmation) {
  const SendAttempt attempt = confirmation.attempt.load();
  return attempt == SendAttempt::prepared || attempt == SendAttempt::confirmed;
}

}  // namespace tessaline::context_consent
