// The second half of a local analysis send: the acknowledged request pinned
// to the fixed local profile at "http://127.0.0.1:11435/v1/chat/completions",
// sent once over an HTTP client built for this one send (no proxy, no
// redirect, no retry, one connection through the owned runtime connector),
// its answer read within the diagnosis request's deadline, the result
// authority checked again, and the answer handed to the request owner's
// delivery, which completes the diagnosis.
//
// Blocking: the runtime exchange and the hosted API's result policy; run on
// the blocking pool, on the send's task. No lock is held across a wait; the
// checks take their owners' locks for their own length.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/consumption.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/response_acceptance.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/local_validation.h"

namespace tessaline::terminal::local_diagnosis_transport {

// The fixed local profile's endpoint followed by "/chat/completions".
inline constexpr std::string_view kLocalRequestUrl = "http://127.0.0.1:11435/v1/chat/completions";
inline constexpr std::string_view kResultAuthorityChanged =
    "Result authority changed since the original send.";
inline constexpr std::string_view kReadDeadlineInvalid = "AI response read deadline is invalid.";

struct TransportSettings {
  terminal_provider::LocalAiValidation validation;
};

// A guard of the send: nothing, or the first failing check's sentence.
using Guard = std::function<Result<void>()>;

// The send's lifetime before the client is built: the time left until the
// request's deadline is more than 0 and at most 120 s, the confirmation's
// deadline is not after the request's, and `now_again` is before the
// confirmation's deadline; else the expired sentence.
[[nodiscard]] Result<void> check_send_lifetime(
    std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::time_point request_deadline,
    std::chrono::steady_clock::time_point confirmation_deadline,
    std::chrono::steady_clock::time_point now_again);

// What the transport stage is given by the send.
struct TransportInputs {
  const terminal_provider::PreparedOriginalResponse& acknowledged;
  std::shared_ptr<context_consent::SendConfirmation> confirmation;
  std::shared_ptr<const context_local_setup::LocalAiOwner> local_ai_owner;
  std::shared_ptr<context_request_ownership::LocalRequestOwner> owner;
  session::Binding authority;
  context_request_ownership::ReviewTicket ticket;
  Guard recheck_send_with_local_owner;
  Guard recheck_send_with_policy;
};

// Pins, sends and reads: the accepted answer as the record the delivery
// takes, or the first failing step's sentence.
[[nodiscard]] Result<terminal_provider::RecordedResponse> run_local_diagnosis_transport(
    const TransportSettings& settings, const TransportInputs& inputs);

// What the result authority and the delivery reach.
struct DeliveryInputs {
  const context_live_policy::LivePolicyServices& policy;
  const session::SessionReference& reference;
  std::string_view attachment_id;
  const context_consent::ConsumedOriginal& consumed;
  const context_live_policy::LivePolicyAuthorization& authorized_policy;
  std::shared_ptr<const context_local_setup::LocalAiOwner> local_ai_owner;
  session::Binding authority;
  context_request_ownership::ReviewTicket ticket;
};

// The live request policy again on the local result route, unchanged from
// the authorized one; the ticket with that result policy; the local AI
// owner; then the request owner's delivery, whose answer is the send's.
[[nodiscard]] Result<Json> deliver_local_send(const DeliveryInputs& inputs,
                                              terminal_provider::RecordedResponse accepted);

}  // namespace tessaline::terminal::local_diagnosis_transport
