/*
 * Builds a request review between two checks of the live output and returns it only when both
 * checks and the build succeed.
 */
#include "src/terminal/diagnosis/live_review.h"

#include "src/terminal/context/context.h"
#include "src/terminal/context/live_source.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/session/context_live.h"

namespace tessaline::terminal::live_review {

Result<terminal_provider::RequestReview> run_live_analysis_capture(
    session::Host& host, const session::Binding& caller, const context::ContextPreview& context,
    const terminal_provider::SelectedProfile& destination, std::string_view question) {
  // Only success counts, the captured projection is not used; a context that is already stale
  // stops here, before any review is built.
  TRY(live_source::capture_live_projection(host, caller, context));
  terminal_provider::RequestReview review = TRY(
      terminal_provider::build_diagnosis_request_review(caller, context, destination, question));
  TRY(live_source::capture_live_projection(host, caller, context));
  return review;
}

}  // namespace tessaline::terminal::live_review
