// "review_inference" and "cancel_inference_review": a saved context and a
// question become the one retained local request review of the process,
// or the retained review a ticket names is dropped.
//
// The review reads the saved context and its unsent AI destination,
// resolves the destination against the workspace registry as it is now,
// prepares the exact request over freshly re-verified sources, and checks
// that neither the online session binding nor the destination nor the
// account moved while it worked before it opens the 120-second diagnosis
// request and retains the review. A review that gets past the online
// binding check always drops the review retained before it.
//
// Blocking: the hosted API and the stores one after another; the dispatch
// runs it on the blocking pool. One review preparation at a time in the
// process (the client's review guard); the cancellation needs no network.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::request_review_arm {

inline constexpr std::string_view kSaveDestinationFirst =
    "Save an AI destination before reviewing a request.";
inline constexpr std::string_view kReviewAccountChanged =
    "Context account or session changed during review.";
inline constexpr std::string_view kReviewDestinationChanged =
    "AI destination or account changed during review.";

// {"review", "ticket", "lifetime_seconds": 120} of the retained review, or
// the first failing step's sentence.
[[nodiscard]] Result<Json> review_inference(const context_arms::ContextArmServices& services,
                                            const session::SessionReference& reference,
                                            const ipc::ReviewRequest& request);

// {"released": whether a retained review of the ticket and the account was
// cleared}; the reference's shape and the remembered authority only.
[[nodiscard]] Result<Json> cancel_inference_review(
    desktop_api::DesktopApiClient& client, context_request_ownership::LocalRequestOwner& owner,
    const session::SessionReference& reference,
    const context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::terminal::request_review_arm
