// The checks that a personal assistant action is still the caller's: the
// caller's session binding when an action arrives, the re-check that runs
// between the steps of every action (the signed-in account session, the
// owner's current selection, the owned session and its running native
// shell), and the preview-still-current test of an analysis run.
//
// They sit above the desktop API client whose managed state holds the
// personal assistant owner. Each takes the owner lock (inside
// personal_selection_current or the preview check) and the session host's
// locks, one after another and never with the connection store's lock
// held. Safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_preview.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::personal_session {

// The verified binding of the caller's terminal: the reference's identity
// texts, the signed-in account's verified local recording authority for
// it, its owned session in the host and that session's running native
// shell for `attachment_id`; the first failure's sentence.
Result<session::Binding> resolve_personal_session_binding(
    const shell::AppHandle& app, desktop_api::DesktopApiClient& client,
    const session::SessionReference& reference, std::string_view attachment_id);

// True while the selection is still the caller's: the client's account
// session is the one the binding was verified under, the owner's current
// selection is this one, and the host still holds the binding's session
// with its running native shell for the selection's attachment. Never
// fails.
bool owned_session_from_state(const shell::AppHandle& app,
                              const personal_owner::PersonalSelection& selection);

// The analysis run's freshness test, in this order: the lease is current,
// the selection is still owned, the owner's clock is before `expires_at`,
// and the preview check without a claim passes for `request_id`. The
// check's sentence is dropped.
bool personal_preview_still_current(const personal_ai::PersonalConnectionLease& lease,
                                    const shell::AppHandle& app,
                                    const personal_owner::PersonalSelection& selection,
                                    std::chrono::steady_clock::time_point expires_at,
                                    std::string_view request_id,
                                    const personal_owner::LiveRecapture& recapture);

}  // namespace tessaline::terminal::personal_session
