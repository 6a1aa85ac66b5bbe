/*
 * Answers whether a send may go on reading its answer. The context overload looks up the
 * selection's owner, wraps the context in an OwnerSendState and passes it to the rule over
 * PersonalSendState, which tests ownership, then the deadline, then the preview. The result is a
 * bare bool, so a failed check's sentence is lost here.
 */
#include "src/terminal/personal/personal_send.h"

#include "src/desktop_api.h"
#include "src/terminal/personal/personal_session.h"

namespace tessaline::terminal_runbook_compensations {

bool desktop_api_client_state(const PersonalSendState& state,
                              const terminal::session::Binding& binding,
                              std::chrono::steady_clock::time_point deadline,
                              std::string_view preview_id, const Clock& clock) {
  if (!state.owned_session(binding)) return false;
  if (clock.steady_now() >= deadline) return false;
  return state.check_preview(binding, preview_id).has_value();
}

namespace {

// The application's state for one send: the owner the context's selection
// was taken from, checked for that selection.
class OwnerSendState final : public PersonalSendState {
 public:
  explicit OwnerSendState(const PersonalSendContext& context) : context_(context) {}

  // The binding argument is ignored: the context's selection already carries it, and the overload
  // below passes that same binding.
  bool owned_session(const terminal::session::Binding&) const override {
    return terminal::personal_session::owned_session_from_state(context_.app, context_.selection);
  }
  Result<void> check_preview(const terminal::session::Binding&,
                             std::string_view preview_id) const override {
    const auto owner = terminal::personal_owner::selection_owner(context_.selection);
    if (!owner) return fail(std::string(terminal::personal_owner::kSelectTerminalFirst));
    // With the claim off the one send mark stays as it is, so this check can be repeated during a
    // send.
    return terminal::personal_owner::claim_personal_ai_preview(
        *owner, context_.selection, preview_id, false, context_.recapture);
  }

 private:
  // Held by reference, so the context must outlive this object.
  const PersonalSendContext& context_;
};

}  // namespace

bool desktop_api_client_state(const PersonalSendContext& context) {
  // Kept in a local for the whole call, because the rule reads the clock through this owner.
  const auto owner = terminal::personal_owner::selection_owner(context.selection);
  if (!owner) return false;
  return desktop_api_client_state(OwnerSendState(context), context.selection.binding,
                                  context.expires_at, context.request_id, *owner->clock);
}

}  // namespace tessaline::terminal_runbook_compensations
