/*
 * Verifies the session's binding online again and holds the fresh result against the requester
 * passed in. A failed verification answers its own error; a different binding or missing requester
 * access answers kCompletedRequesterChanged.
 */
#include "src/terminal/context_result_ipc.h"

#include <string>

namespace tessaline::terminal::context_result_ipc {

Result<void> check_completed_diagnosis_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& requester) {
  const binding::CheckedBinding fresh = TRY(binding::check_session_device_binding(
      client, application_identifier, load_identity, reference, false));
  if (!session::same_binding(fresh.binding, requester) || !fresh.requester_access) {
    return fail(std::string(kCompletedRequesterChanged));
  }
  return {};
}

}  // namespace tessaline::terminal::context_result_ipc
