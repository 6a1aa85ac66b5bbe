// The binding checks of a diagnosis proposal: before a completed diagnosis
// becomes a command proposal, the caller must still be the requester the
// preparation started with (same signed-in account, a "requester" or
// "owner" role, and the registered, active device and session of that
// account carrying this device's key), and the consent recorded for the
// completed diagnosis must be "consumed" as the hosted API reports it now.
//
// Blocking: the hosted API requests run one after another, so callers run
// these on the blocking pool. The retained request is touched only through
// the local request owner's operations.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"

namespace tessaline::terminal::context_proposal_ipc {

inline constexpr std::string_view kRequesterAccessChanged =
    "Diagnosis proposal requester access changed.";
inline constexpr std::string_view kConsentIdentityUnavailable =
    "Original consent identity unavailable.";
inline constexpr std::string_view kConsentNotConsumed =
    "Read the exact consumed acknowledgement before preparing a diagnostic.";

// The session's registration verified online again and remembered as its
// local recording authority; that authority must equal `expected` in all
// seven fields and the workspace role must grant requester access.
[[nodiscard]] Result<void> recheck_proposal_requester(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& expected);

// The completed diagnosis's consent, read back from the hosted API, must be
// "consumed" now; then the completed diagnosis must still be the ticket's.
// Reads only.
[[nodiscard]] Result<void> check_consumed_consent(
    desktop_api::DesktopApiClient& client, context_request_ownership::LocalRequestOwner& owner,
    const session::SessionReference& reference, const session::Binding& authority,
    const context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::terminal::context_proposal_ipc
