/*
 * Builds a one-item context from a session's live output and proves later that such a context
 * still matches that output. reread_live_output looks up the caller's session, takes a capture,
 * projects it, fills the preview and derives its digests, then hands the result to
 * capture_live_projection. That function reads the same capture again through the id stored in the
 * request and compares the items. Both use project_live_item, so the two sides of the comparison
 * have gone through the same steps.
 */
#include "src/terminal/context/live_source.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/canonical_text.h"
#include "common/crypto.h"
#include "src/terminal/context/context.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::live_source {
namespace {

constexpr std::string_view kRedactionFailed = "Live output redaction failed.";

// The fresh projection as the one item of a live context.
Result<context::ContextItem> project_live_item(context_live::LiveProjection projection) {
  context::ContextItem item{std::move(projection.citation), std::move(projection.text),
                            std::nullopt};
  if (!context::project_redacted_source(item)) return fail(std::string(kRedactionFailed));
  return item;
}

}  // namespace

// The limit is inclusive: 32,768 bytes pass and 32,769 fail.
Result<void> check_live_redacted_size(std::string_view text) {
  if (text.size() > kMostLiveRedactedBytes)
    return fail("Redacted output exceeds 32 KiB. Generate a smaller selection and capture again.");
  return {};
}

Result<context::ContextPreview> reread_live_output(session::Host& host,
                                                   const session::Binding& caller,
                                                   std::string_view attachment_id) {
  const session::SessionHandle session =
      TRY(session::lookup_owned_session(host, caller, caller.account_generation));
  const std::string live_capture_id = TRY(session::take_live_capture(*session, attachment_id));
  context::ContextItem item =
      TRY(project_live_item(TRY(session::reread_live_source(*session, live_capture_id))));
  TRY(check_live_redacted_size(item.text.view()));

  context::ContextPreview preview;
  preview.schema_version = 9;
  preview.compiler_version = std::string(context::kCompilerVersionPrefix) + "9";
  preview.origin = caller.origin;
  preview.owner_id = caller.owner_id;
  preview.tenant_id = caller.tenant_id;
  preview.workspace_id = caller.workspace_id;
  preview.device_id = caller.device_id;
  // The capture id is kept in the request because capture_live_projection has nothing else from
  // which to find the capture again.
  preview.request = context::ContextRequest{
      {context_live::LiveSelection{live_capture_id}}, kLiveAnalysisBudget, kLiveAnalysisBudget};
  preview.items.push_back(std::move(item));
  {
    // The token estimate equals the byte count, one token per byte: 1,200 encoded bytes give 1,200
    // for both. The block ends the life of the encoded text as soon as it has been measured and
    // hashed.
    const canonical_text::WipedText content = TRY(context::encode_context_items(preview.items));
    preview.content_bytes = content.size();
    preview.token_upper_estimate = content.size();
    preview.content_digest = crypto::sha256_hex(content.view());
  }
  preview.token_measure = std::string(context::kTokenMeasure);
  preview.egress_authorized = false;
  {
    // The id is a digest of the encoded preview, so the other fields must have their final values
    // by now; one changed later would no longer agree with the id.
    const canonical_text::WipedText encoded = TRY(context::encode_saved_context(preview));
    preview.context_id = crypto::sha256_hex(encoded.view());
  }
  // Reads the session a second time, so output that changed since the first read gives an error
  // instead of a preview. The freshness it returns is not needed here.
  TRY(capture_live_projection(host, caller, preview));
  return preview;
}

Result<context_live::Freshness> capture_live_projection(session::Host& host,
                                                        const session::Binding& caller,
                                                        const context::ContextPreview& context) {
  TRY(context::validate_saved_context(context, caller, context.context_id));
  // Also makes the index 0 used on sources and items below valid.
  if (context.request.sources.size() != 1 || context.items.size() != 1 ||
      !context.exclusions.empty())
    return fail("Live review requires one exact native terminal source.");
  const auto* selection = std::get_if<context_live::LiveSelection>(&context.request.sources[0]);
  if (selection == nullptr) return fail("Live terminal source required.");
  const session::SessionHandle session =
      TRY(session::lookup_owned_session(host, caller, caller.account_generation));
  context_live::LiveProjection projection =
      TRY(session::reread_live_source(*session, selection->live_capture_id));
  // Copied out first, because the projection is moved away on the next line.
  const context_live::Freshness freshness = projection.freshness;
  const context::ContextItem fresh = TRY(project_live_item(std::move(projection)));
  // Whole items are compared, so a different citation is meant to count as a change just as
  // different text does.
  if (!(fresh == context.items[0])) return fail("Original live projection changed. Capture again.");
  return freshness;
}

}  // namespace tessaline::terminal::live_source
