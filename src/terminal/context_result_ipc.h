// The check the completed-diagnosis read repeats between its long steps:
// the requester verified online again and held against the authority the
// completed diagnosis was made for.
//
// Blocking: waits on the hosted API; stateless.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/binding.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::context_result_ipc {

inline constexpr std::string_view kCompletedRequesterChanged =
    "Completed diagnosis requester access changed.";

// The session's binding verified online (never creating a device key) must
// equal `requester` in all seven fields, with requester access.
[[nodiscard]] Result<void> check_completed_diagnosis_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& requester);

}  // namespace tessaline::terminal::context_result_ipc
