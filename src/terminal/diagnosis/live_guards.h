// The small gates of the terminal context actions that act on the one
// retained local request review, beside their single-flight guards: the
// proposal selection's shape, the live diagnosis guard of the owned local
// send (which yields the claimed original) and the release that cancels
// the review by ticket.
//
// Thread-safety: `claim_owned_local_original` holds the owner lock only for its
// own slot checks and calls the owner's steps, which take the lock
// themselves, after releasing it.
#pragma once

#include <memory>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/consumption.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/diagnosis/send_confirmation_record.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::desktop_api {
class DesktopApiClient;
}  // namespace tessaline::desktop_api

namespace tessaline::context_consent {

inline constexpr std::string_view kDiagnosticSelectionInvalid = "Diagnostic selection invalid.";
inline constexpr std::string_view kOwnedLocalOriginalRequired = "Owned local original required.";

// A UUID proposal id (any of its four text forms, digits of either case),
// 1 to 300 seconds and 1 to 1,048,576 output bytes.
[[nodiscard]] Result<void> check_diagnostic_selection(
    const terminal::ipc::HumanSelection& selection);

// The owned local send's live diagnosis guard: the bound runtime owner is
// still current, the acknowledged live review is retained for the caller,
// its send confirmation is confirmed, its consent names the fixed local
// provider, and its audit is stamped "begun".
[[nodiscard]] Result<ClaimedOriginal> claim_owned_local_original(
    terminal::context_request_ownership::LocalRequestOwner& owner,
    const terminal::session::Binding& authority,
    const terminal::context_request_ownership::ReviewTicket& ticket,
    const std::shared_ptr<SendConfirmation>& confirmation);

// The body of "cancel_inference_review": {"released": whether the
// retained review the ticket names was cleared}.
[[nodiscard]] Result<Json> release_live_review(
    desktop_api::DesktopApiClient& client,
    terminal::context_request_ownership::LocalRequestOwner& owner,
    const terminal::session::SessionReference& reference,
    const terminal::context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::context_consent
