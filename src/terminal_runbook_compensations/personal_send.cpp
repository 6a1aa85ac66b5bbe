/*
 * Tells whether a personal send may still go ahead: the session must be owned, the deadline not
 * yet reached (the exact deadline instant is already too late), and the preview must pass its
 * check.
 */
#include "src/terminal_runbook_compensations/personal_send.h"

namespace tessaline::terminal_runbook_compensations {

bool desktop_api_client_state(const PersonalSendState& state,
                              const terminal::session::Binding& binding,
                              std::chrono::steady_clock::time_point deadline,
                              std::string_view preview_id, const Clock& clock) {
  if (!state.owned_session(binding)) return false;
  if (clock.steady_now() >= deadline) return false;
  return state.check_preview(binding, preview_id).has_value();
}

}  // namespace tessaline::terminal_runbook_compensations
