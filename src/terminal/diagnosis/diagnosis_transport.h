// The provider diagnosis transport: the one place a diagnosis request
// leaves the device. It repeats, just before and while it sends, every
// check that can change while it waits, sends the prepared request once
// (never retried, no redirect followed, no other provider, endpoint or
// model tried) and hands back the provider's response head with its body
// still unread. The body is read by the response reader, chunk by chunk,
// through the response's `next_part`.
//
// The transfer runs on a thread the response owns: the transport waits for
// the head, and the reader for each body part, in waits of at most 25 ms
// that a cancellation of the diagnosis request cuts short. Each chunk is
// handed over one at a time, so the transfer never runs ahead of the
// reader's bound. Dropping the response stops the transfer and joins the
// thread.
//
// Thread-safety: a ProviderResponse belongs to one task; its transfer
// thread shares only the hand-over state, behind one leaf mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/http_client.h"
#include "src/terminal/diagnosis/connector.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kDiagnosisUserAgent = "VarexWorks/1 native-diagnosis";
inline constexpr std::string_view kProviderRequestInvalid =
    "Original provider request or credential is invalid.";
inline constexpr std::string_view kRequestCancelled =
    "AI request cancelled. No diagnosis was accepted; remote processing may have started.";
inline constexpr std::string_view kRequestExpired =
    "AI request expired. No diagnosis was accepted; remote processing may have started.";
inline constexpr std::string_view kRequestIncomplete =
    "AI request could not complete. Its remote outcome may be unknown. Prepare a fresh review "
    "before retrying.";

using SendCheck = std::function<Result<void>()>;

// What the send and the read re-check the review against: the requester's
// authority, the review identity, the diagnosis request, the send's guard
// and the owned runtime's identity.
struct ReviewContext {
  terminal::session::Binding authority;
  std::string review_id;
  terminal::diagnosis_request::DiagnosisRequestHandle request;
  SendCheck guard;
  terminal::context_local_setup::OwnedRuntimeIdentity identity;
};

// The runtime identity, the request current for the authority, the review
// identities equal, then the guard.
[[nodiscard]] Result<void> check_review_currency(const ReviewContext& review);

// One part of a response body as the reader takes it.
struct BodyChunk {
  SecretString bytes;
};
struct BodyEnd {};
struct BodyFailure {};
struct BodyPending {};  // nothing yet within the wait
using BodyPart = std::variant<BodyChunk, BodyEnd, BodyFailure, BodyPending>;

struct ResponseTransfer;

// The provider's response: its head, and its body to be read.
class ProviderResponse {
 public:
  explicit ProviderResponse(std::shared_ptr<ResponseTransfer> transfer);
  ProviderResponse(ProviderResponse&&) noexcept = default;
  ProviderResponse& operator=(ProviderResponse&&) = delete;
  ~ProviderResponse();

  const http_client::ResponseHead& head() const;
  // The next part, waiting at most `at_most` and less when the request's
  // cancel signal fires.
  BodyPart next_part(std::chrono::milliseconds at_most);

 private:
  std::shared_ptr<ResponseTransfer> transfer_;
};

// What one send is given.
struct DiagnosisSendInputs {
  const ProviderWireRequest& wire;
  std::shared_ptr<const http_client::Client> client;
  std::chrono::milliseconds total_timeout{0};
  std::chrono::steady_clock::time_point request_deadline;
  std::chrono::steady_clock::time_point send_deadline;
  ReviewContext review;
  // The delegated checks of the first step, in order: the send
  // confirmation, the guard (the review's), the local AI owner, the policy
  // and ticket, and the confirmation's move to dispatched.
  SendCheck check_send_confirmation;
  SendCheck check_local_ai_owner;
  SendCheck recheck_policy_with_ticket;
  SendCheck dispatch_send_confirmation;
  // The owned runtime's connector; every request of the local send has one.
  std::shared_ptr<local_runtime::OwnedRuntimeConnector> connector;
  std::string expected_url;
  const Clock* clock = &system_clock();  // monotonic; not owned
};

// The response (any status) with its body unread, or the first failing
// check's sentence; a connection the connector refused ends the send with
// the connector's own sentence, any other transfer that ends without a
// reply with kRequestIncomplete.
[[nodiscard]] Result<ProviderResponse> send_provider_diagnosis_request(
    const DiagnosisSendInputs& inputs);

}  // namespace tessaline::terminal_provider
