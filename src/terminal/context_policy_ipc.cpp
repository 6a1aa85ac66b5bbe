/*
 * Asks again for what an earlier step relied on: one function verifies the session's binding anew
 * and compares it with the original, the other fetches the session's target and reads it against
 * the authority. Neither keeps anything between calls, and the first failing step's error goes
 * back to the caller.
 */
#include "src/terminal/context_policy_ipc.h"

#include <string>

#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal::context_policy_ipc {

Result<void> check_original_requester_access(desktop_api::DesktopApiClient& client,
                                             std::string_view application_identifier,
                                             const binding::DeviceIdentityLoader& load_identity,
                                             const session::SessionReference& reference,
                                             const session::Binding& original) {
  // A check that fails returns its own error here; kOriginalRequesterChanged is left for one that
  // succeeds with a different answer.
  const binding::CheckedBinding fresh = TRY(binding::check_session_device_binding(
      client, application_identifier, load_identity, reference, false));
  if (!session::same_binding(fresh.binding, original) || !fresh.requester_access) {
    return fail(std::string(kOriginalRequesterChanged));
  }
  return {};
}

Result<context_provider_policy::RemoteTargetSnapshot> fetch_remote_session_target(
    desktop_api::DesktopApiClient& client, const session::SessionReference& reference,
    const session::Binding& authority) {
  // Validated before the ids enter the request path, so a bad scope fails without a request.
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  const Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      client, reference.origin, prefix + "/sessions/" + reference.session_id + "/target",
      kSessionTargetAnswerLimit));
  return context_provider_policy::read_remote_target_snapshot(authority, answer);
}

}  // namespace tessaline::terminal::context_policy_ipc
