// The send of a local analysis: one pass that records the native
// acknowledgement of the retained local request review as a signed consent,
// claims its one exact send confirmation and asks the user in the native
// "Send AI request" dialog, has the hosted API consume the consent, checks
// again before dispatch that the workspace policy, the local target, the
// provider selection, the retained state and the ticket are unchanged, and
// then hands over to the local diagnosis transport, which sends the request
// to the owned local AI runtime and delivers the completed diagnosis.
//
// Abandon rule: from its claim on, the confirmation is held by a release
// guard; releasing it (a declined or failed dialog, any later failure, the
// end of the transport stage, or `SendAbandon::abandon` when the command's
// time limit is reached) moves a confirmation still waiting for the answer
// or confirmed to abandoned, raises its diagnosis request's cancel signal
// and wakes the request owner's waiters, whose expiry thread then clears
// the retained request. A confirmation already dispatched stays dispatched.
//
// Blocking: hosted API requests, the credential store, the dialogs and the
// runtime exchange; run on the blocking pool. No lock is held across a
// request or a dialog; the owner's steps take its lock for their own length.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context_actions/context_consent_ipc.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/local_diagnosis_transport.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_send_consent {

inline constexpr std::string_view kAcknowledgementNotRecorded =
    "Original acknowledgement was not recorded. Prepare a new review.";
inline constexpr std::string_view kPolicyChangedAfterConsumption =
    "Policy or local target changed after consumption.";
inline constexpr std::string_view kPolicyChangedBeforeDispatch = "Policy changed before dispatch.";

// The confirmation the send holds, shared with the command that runs the
// send under its time limit: `abandon` releases it from any thread, and a
// confirmation held after the abandon is released at once.
//
// Thread-safety: one leaf mutex guards the held confirmation and the flag.
class SendAbandon {
 public:
  // Holds `confirmation`; released at once when the send was abandoned.
  void hold(std::shared_ptr<context_consent::SendConfirmation> confirmation);
  // Releases what is held, now and for good.
  void abandon();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;  // guards held_ and abandoned_; a leaf lock
  std::shared_ptr<context_consent::SendConfirmation> held_;
  bool abandoned_ = false;
};

// What the send reaches: the consent action's services (dialogs, the calling
// window, identity loaders, clocks), the live request policy's services (the
// session host and the client with its request owner and account
// generation), the calling window's label and the transport's settings.
struct SendServices {
  const context_consent_ipc::ConsentServices& consent;
  const context_live_policy::LivePolicyServices& policy;
  std::string window_label;
  local_diagnosis_transport::TransportSettings transport;
};

// The action's inputs: the terminal's reference, the retained review's
// ticket, the owned runtime's owner record, the caller's verified
// authority, the terminal view's attachment id, and the abandon cell the
// command shares (none: the send makes its own).
struct SendRequest {
  session::SessionReference binding;
  context_request_ownership::ReviewTicket ticket;
  std::shared_ptr<const context_local_setup::LocalAiOwner> local_ai_owner;
  session::Binding authority;
  std::string attachment_id;
  std::shared_ptr<SendAbandon> abandon;
};

// The completed local diagnosis as JSON (with "authenticated_sources_rechecked")
// or the first failing step's sentence.
[[nodiscard]] Result<Json> send_context_diagnosis(const SendServices& services,
                                                  const SendRequest& request);

// The policy the send was authorized under (the second live
// authorization), shared by the guards that check against it.
using AuthorizedPolicy = std::shared_ptr<const context_live_policy::LivePolicyAuthorization>;

// A guard of the send: nothing, or the first failing check's sentence.
using SendGuard = local_diagnosis_transport::Guard;

struct GuardInputs {
  session::Host* host = nullptr;
  std::shared_ptr<context_request_ownership::LocalRequestOwner> owner;
  session::Binding authority;
  context_request_ownership::ReviewTicket ticket;
  AuthorizedPolicy authorized_policy;
};

// The local AI owner, the original request policy of the authorized target
// and the ticket with the session host.
[[nodiscard]] SendGuard recheck_send_with_local_owner(
    GuardInputs inputs, std::shared_ptr<const context_local_setup::LocalAiOwner> local_ai_owner);

// The original request policy of the authorized target and the ticket with
// the authorized policy's preflight.
[[nodiscard]] SendGuard recheck_send_with_policy(GuardInputs inputs, const Clock& clock);

}  // namespace tessaline::terminal::context_send_consent
