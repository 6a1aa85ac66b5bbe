// The request review of a live analysis context: built between two proofs
// that the session's live output is still exactly the context's, so output
// that moved while the review was built discards the review.
//
// Stateless; safe from any thread (each proof takes the session's state
// lock through the live sources; none is held while the review is built).
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context {
struct ContextPreview;
}  // namespace tessaline::terminal::context

namespace tessaline::terminal::session {
class Host;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal_provider {
struct RequestReview;
struct SelectedProfile;
}  // namespace tessaline::terminal_provider

namespace tessaline::terminal::live_review {

// The request review of a live context for the destination and question,
// between two proofs that the live output is still exactly the context's.
Result<terminal_provider::RequestReview> run_live_analysis_capture(
    session::Host& host, const session::Binding& caller, const context::ContextPreview& context,
    const terminal_provider::SelectedProfile& destination, std::string_view question);

}  // namespace tessaline::terminal::live_review
