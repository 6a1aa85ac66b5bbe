/*
 * Ties a personal assistant action to the caller's terminal. The binding resolved when an action
 * arrives is what later re-checks compare with the client, the owner and the host. The analysis
 * test builds on the ownership re-check and adds the lease, the expiry and the preview check.
 */
#include "src/terminal/personal/personal_session.h"

#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::personal_session {

Result<session::Binding> resolve_personal_session_binding(
    const shell::AppHandle& app, desktop_api::DesktopApiClient& client,
    const session::SessionReference& reference, std::string_view attachment_id) {
  // The reference's identity is validated before its fields are used to ask for the authority.
  TRY(binding::validate_binding_identity(reference));
  auto authority = client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id);
  if (!authority) return fail(authority.error());
  // The lookup uses the generation of the authority just obtained, so session and binding belong
  // to the same account session.
  auto owned = session::lookup_owned_session(app.state<session::Host>(), *authority,
                                             authority->account_generation);
  if (!owned) return fail(owned.error());
  TRY(session::require_running_native_shell(**owned, attachment_id));
  // Moved last, since the lookup above still reads the authority.
  return std::move(*authority);
}

bool owned_session_from_state(const shell::AppHandle& app,
                              const personal_owner::PersonalSelection& selection) {
  // For example, a selection bound under generation 4 fails once the client reports 5, before the
  // owner or the host is consulted.
  auto& client = app.state<desktop_api::DesktopApiClient>();
  // A new sign-in is a new account session even for the same owner.
  if (client.account_generation() != selection.binding.account_generation) return false;
  // The selection does not keep the owner alive; an owner that is gone counts as not owned.
  const std::shared_ptr<personal_owner::PersonalOwner> owner = selection.owner.lock();
  if (!owner || !personal_owner::personal_selection_current(*owner, selection)) return false;
  auto owned = session::lookup_owned_session(app.state<session::Host>(), selection.binding,
                                             selection.binding.account_generation);
  if (!owned) return false;
  return session::require_running_native_shell(**owned, selection.attachment_id).has_value();
}

bool personal_preview_still_current(const personal_ai::PersonalConnectionLease& lease,
                                    const shell::AppHandle& app,
                                    const personal_owner::PersonalSelection& selection,
                                    std::chrono::steady_clock::time_point expires_at,
                                    std::string_view request_id,
                                    const personal_owner::LiveRecapture& recapture) {
  if (!lease.is_current()) return false;
  if (!owned_session_from_state(app, selection)) return false;
  // Locked again because the ownership check released its own hold on return, so the owner may
  // have gone since.
  const std::shared_ptr<personal_owner::PersonalOwner> owner = selection.owner.lock();
  // The expiry instant itself is too late: a clock equal to `expires_at` gives false.
  if (!owner || !(owner->clock->steady_now() < expires_at)) return false;
  // Last, as it re-captures the terminal under the owner lock; without a claim it leaves the send
  // mark alone.
  return personal_owner::claim_personal_ai_preview(*owner, selection, request_id, false, recapture)
      .has_value();
}

}  // namespace tessaline::terminal::personal_session
