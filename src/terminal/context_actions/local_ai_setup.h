// The local AI setup of a terminal: who may set up local AI for it
// (`verify_local_setup_owner`, also the first step of starting the owned
// runtime and of a live review), and the two setup actions, which make
// sure the workspace registry holds the dedicated local profile and the
// session's local target binds this device to it ("prepare_local_ai_setup"
// creates what is missing; "read_local_ai_setup" only reads).
//
// A build without local AI validation, like the shipped one, ends every
// one of them right after the session binding check with
// "Local AI validation is not configured in this build.".
//
// Blocking: hosted API requests one after another; the dispatch runs it on
// the blocking pool. No state and no lock of its own: what another party
// changes meanwhile is caught by verifying the owner again before the
// claim and before the last read, and by reading the local target twice.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::local_ai_setup {

inline constexpr std::string_view kOwnerOnly =
    "Only the current workspace owner can prepare local AI setup details.";
inline constexpr std::string_view kSetupAccountChanged = "Setup account changed.";
inline constexpr std::string_view kLocalProfileChanged = "Local profile changed during setup.";
inline constexpr std::string_view kSetupOwnerChanged = "Setup owner changed.";
inline constexpr std::string_view kLocalBindingChanged =
    "Local binding changed during setup. Read setup details again.";
inline constexpr std::size_t kSetupAnswerLimit = 65'536;

// The session binding verified online; then, in a build with local AI
// validation, the caller is the workspace's owner, the session is the
// caller's running native shell under `attachment_id`, and the account is
// still the one verified.
[[nodiscard]] Result<session::Binding> verify_local_setup_owner(
    const context_arms::ContextArmServices& services, const session::SessionReference& reference,
    std::string_view attachment_id);

// {"local_binding", "profile", "runtime_ready": false, "policy_state":
// "not_checked", "request_authorized": false}; `prepare` posts the
// registry update and the local-target claim where they are missing.
[[nodiscard]] Result<Json> run_local_ai_setup(const context_arms::ContextArmServices& services,
                                              const session::SessionReference& reference,
                                              std::string_view attachment_id, bool prepare);

}  // namespace tessaline::terminal::local_ai_setup
