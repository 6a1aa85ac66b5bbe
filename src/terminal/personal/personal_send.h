// The liveness check a personal-assistant request makes before it goes on
// reading its answer: the signed-in account, the client's pending request
// and the terminal session must still be those the request started with,
// its deadline must not have come, and the client's preview check (without
// claiming the preview) must pass. The rule stands on its own over
// PersonalSendState; the application's state is the personal assistant
// owner inside the managed DesktopApiClient, reached from the context of
// one send.
//
// Thread-safety: the state is read under the owner's own locks inside the
// interface; the check itself keeps nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_preview.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal_runbook_compensations {

class PersonalSendState {
 public:
  virtual ~PersonalSendState() = default;
  // The account token the binding carries is the client's, the client's
  // personal assistant holds a pending request for the binding, and the
  // binding's session is still the caller's running native local shell.
  virtual bool owned_session(const terminal::session::Binding& binding) const = 0;
  // The client's preview check for this binding and preview, made without
  // claiming the preview; its sentence on failure.
  virtual Result<void> check_preview(const terminal::session::Binding& binding,
                                     std::string_view preview_id) const = 0;
};

// False once any of the three fails or the steady clock has reached the
// deadline (at the instant itself, not only after it); the caller ends the
// request with "Connection or terminal selection changed. Prepare a fresh
// preview.".
bool desktop_api_client_state(const PersonalSendState& state,
                              const terminal::session::Binding& binding,
                              std::chrono::steady_clock::time_point deadline,
                              std::string_view preview_id, const Clock& clock);

// The still-current context of one personal send: the application (its
// managed DesktopApiClient and session Host), the selection the preview
// was claimed under, the preview's expiry and request id, and the session
// host's live re-capture.
struct PersonalSendContext {
  shell::AppHandle app;
  terminal::personal_owner::PersonalSelection selection;
  std::chrono::steady_clock::time_point expires_at{};
  std::string request_id;
  terminal::personal_owner::LiveRecapture recapture;
};

// The rule over the application's state: the selection's terminal still
// owned (owned_session_from_state), the owner's clock before the expiry,
// and claim_personal_ai_preview with the claim off for the request id.
// Unlike the preview-still-current test of the analysis run it does not
// look at the lease's current flag: the send tests that itself. A missing
// managed state is a program fault.
bool desktop_api_client_state(const PersonalSendContext& context);

}  // namespace tessaline::terminal_runbook_compensations
