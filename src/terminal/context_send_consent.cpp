/*
 * Gives up a confirmed send whichever of hold and abandon comes first: whichever call finds both
 * the abandoned flag and a confirmation passes it to release_send_confirmation, after mutex_ has
 * been let go.
 */
#include "src/terminal/context_send_consent.h"

#include <utility>

#include "src/terminal/context_request_ownership.h"

namespace tessaline::terminal::context_send_consent {

void release_send_confirmation(const std::shared_ptr<context_consent::SendConfirmation>& held) {
  if (!held) return;
  // Only a confirmed attempt moves to abandoned. In any other state the exchange fails and neither
  // the cancel nor the wake happens, so a second release does nothing.
  auto expected = context_consent::SendAttempt::confirmed;
  if (!held->attempt.compare_exchange_strong(expected, context_consent::SendAttempt::abandoned))
    return;
  if (held->diagnosis_request) held->diagnosis_request->state->cancel->cancel();
  context_request_ownership::wake_local_request_owner(held->owner);
}

void SendAbandon::hold(std::shared_ptr<context_consent::SendConfirmation> confirmation) {
  std::shared_ptr<context_consent::SendConfirmation> release_now;
  {
    std::lock_guard lock(mutex_);
    // The abandon came first, so this confirmation is released now rather than stored.
    if (abandoned_) {
      release_now = std::move(confirmation);
    } else {
      held_ = std::move(confirmation);
    }
  }
  release_send_confirmation(release_now);
}

void SendAbandon::abandon() {
  std::shared_ptr<context_consent::SendConfirmation> held;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    held = std::move(held_);
  }
  release_send_confirmation(held);
}

bool SendAbandon::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

Result<Json> send_context_diagnosis(const SendServices&, const SendRequest&) {
  return fail("Local analysis send unavailable.");
}

}  // namespace tessaline::terminal::context_send_consent
