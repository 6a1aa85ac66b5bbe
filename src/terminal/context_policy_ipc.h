// The checks the inference policy check repeats around its long steps, so
// that the receipt it answers rests on no account, session or target that
// changed meanwhile: the requester verified online again and held against
// the original request's authority, and the session's hosted target read
// as a snapshot the caller compares between two readings.
//
// Blocking: each waits on the hosted API; stateless.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/context_provider_policy/target_snapshots.h"
#include "src/desktop_api.h"
#include "src/terminal/binding.h"
#include "src/terminal/session_binding.h"

namespace tessaline::terminal::context_policy_ipc {

inline constexpr std::string_view kOriginalRequesterChanged = "Original requester access changed.";
inline constexpr std::size_t kSessionTargetAnswerLimit = 65'536;

// The session's binding verified online (never creating a device key) must
// equal `original` in all seven fields, with requester access.
[[nodiscard]] Result<void> check_original_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& original);

// GET {prefix}/sessions/{session_id}/target (at most 65,536 bytes), read as
// the current remote target of the authority's binding.
[[nodiscard]] Result<context_provider_policy::RemoteTargetSnapshot> fetch_remote_session_target(
    desktop_api::DesktopApiClient& client, const session::SessionReference& reference,
    const session::Binding& authority);

}  // namespace tessaline::terminal::context_policy_ipc
