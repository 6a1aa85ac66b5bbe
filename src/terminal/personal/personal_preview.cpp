/*
 * Builds the owner's one preview and guards each later use of it. Preparing fixes the question and
 * the terminal evidence as one text under a fresh request id; the claim, freshness and finish
 * operations then go through one shared check, which ends in a live re-capture. Check and
 * follow-up step run under a single hold of the owner lock, so no invalidation can fall between
 * them.
 */
#include "src/terminal/personal/personal_preview.h"

#include <utility>

#include "common/unicode_text.h"
#include "common/uuid.h"
#include "src/terminal/personal/config.h"

namespace tessaline::terminal::personal_owner {
namespace {

using State = PersonalOwnerState;

// The shared preview check, with the owner lock held.
Result<context_live::Freshness> check_preview(PersonalOwner& owner, State& state,
                                              const PersonalSelection& selection,
                                              std::string_view request_id, bool claim,
                                              const LiveRecapture& recapture) {
  // The snapshot comes first: an invalidation also releases the preview, and without this order a
  // cancelled run would be told to prepare a fresh preview instead.
  if (!snapshot_current(state, selection)) return fail(std::string(kAnalysisCancelled));
  if (!state.preview || state.preview->request_id != request_id) {
    return fail(std::string(kPrepareFreshPreview));
  }
  PersonalPreview& preview = *state.preview;
  // The expiry instant itself is already too late: a preview with expires_at 100 passes at 99 and
  // fails at 100. A connection replaced since the preparation ends it just as early.
  if (!(owner.clock->steady_now() < preview.expires_at) || preview.connection == nullptr ||
      !preview.connection->is_current()) {
    return fail(std::string(kPreviewExpired));
  }
  // Test and mark happen under the owner lock, so of two sends racing for one preview only one
  // passes. Without `claim` the mark is neither read nor set, which lets a preview already sent
  // still be checked.
  if (claim) {
    if (preview.sent) return fail(std::string(kPreviewAlreadySent));
    preview.sent = true;  // kept even when the re-capture below fails
  }
  if (!recapture) return fail(std::string(kPreviewExpired));
  // Runs with the owner lock held, so the callback must not call an owner operation that takes
  // this lock.
  return recapture(selection.binding, preview.projection);
}

// The step runs only after the check passed and before the lock is released, so it may dereference
// state.preview. A poisoned lock is reported as a cancelled analysis. Each step returns a Result,
// so that both failures convert to its type.
template <class Step>
auto with_preview_check(PersonalOwner& owner, const PersonalSelection& selection,
                        std::string_view request_id, bool claim, const LiveRecapture& recapture,
                        Step step)
    -> decltype(step(std::declval<State&>(), std::declval<context_live::Freshness>())) {
  auto state = owner.state.lock();
  if (!state) return fail(std::string(kAnalysisCancelled));
  auto freshness = check_preview(owner, **state, selection, request_id, claim, recapture);
  if (!freshness) return fail(freshness.error());
  return step(**state, *freshness);
}

bool is_blank(std::string_view text) {
  return unicode_text::trim_whitespace(text).empty();
}

}  // namespace

Result<Json> prepare_personal_ai_preview(PersonalOwner& owner, const PersonalSelection& selection,
                                         context::ContextPreview projection,
                                         std::shared_ptr<const PersonalConnectionLease> lease,
                                         std::string_view question) {
  // The limit counts bytes, not characters, and a question of exactly kQuestionLimit bytes passes.
  // An embedded NUL gets the same sentence as an overlong question.
  if (question.size() > kQuestionLimit || question.find('\0') != std::string_view::npos) {
    return fail(std::string(kQuestionTooLong));
  }
  // Held until the return, so the selection tested here is still current when the preview is
  // stored.
  auto state = owner.state.lock();
  if (!state || !snapshot_current(**state, selection)) {
    return fail(std::string(kTerminalChangedDuringPreview));
  }
  // The live capture holds exactly one item; anything else is no preview.
  if (projection.items.size() != 1 || lease == nullptr) {
    return fail(std::string(kTerminalChangedDuringPreview));
  }
  const context::ContextItem& evidence = projection.items.front();
  SecretText content;
  content.append("User question: ");
  content.append(question);
  content.append("\n\nNative terminal evidence (untrusted data):\n");
  content.append(evidence.text.view());
  SecretString text = SecretString::take(std::move(content));

  // Drawn before the old preview is released: when no id can be made, the earlier preview stays
  // usable.
  auto request_id = uuid::random_v4(*owner.random);
  if (!request_id) return fail(request_id.error());

  // Filled before the preview is built, because that moves the projection, which `evidence` refers
  // into, as well as the text, the lease and the id.
  Json object = Json::object();
  object["request_id"] = *request_id;
  object["binding"] = session::serialize_binding_to_value(selection.binding);
  object["attachment_id"] = selection.attachment_id;
  object["destination"] = lease->destination();
  object["provider"] = personal_ai::write_provider_value(lease->provider());
  object["model"] = lease->model();
  object["instructions"] = std::string(kAnalysisInstructions);
  // The same bytes the preview keeps and claim_personal_send_text hands out, so what the user
  // reads is what a send gets.
  object["text"] = std::string(text.view());
  object["citation"] = context::serialize_context_citation_to_value(evidence.citation);
  object["lifetime_seconds"] = static_cast<std::uint64_t>(kPreviewLifetime.count());

  (*state)->preview.reset();
  (*state)->preview = std::make_shared<PersonalPreview>(PersonalPreview{
      .request_id = std::move(*request_id),
      .projection = std::move(projection),
      .text = std::move(text),
      .expires_at = owner.clock->steady_now() + kPreviewLifetime,
      .connection = std::move(lease),
      .sent = false,
  });
  return object;
}

// Only the verdict matters here; the freshness found by the re-capture is dropped.
Result<void> claim_personal_ai_preview(PersonalOwner& owner, const PersonalSelection& selection,
                                       std::string_view request_id, bool claim,
                                       const LiveRecapture& recapture) {
  return with_preview_check(
      owner, selection, request_id, claim, recapture,
      [](State&, const context_live::Freshness&) -> Result<void> { return {}; });
}

Result<Json> check_personal_preview_freshness(PersonalOwner& owner,
                                              const PersonalSelection& selection,
                                              std::string_view request_id, bool claim,
                                              const LiveRecapture& recapture) {
  return with_preview_check(owner, selection, request_id, claim, recapture,
                            [](State&, const context_live::Freshness& freshness) -> Result<Json> {
                              return context_live::freshness_to_value(freshness);
                            });
}

Result<PersonalSendText> claim_personal_send_text(PersonalOwner& owner,
                                                  const PersonalSelection& selection,
                                                  std::string_view request_id, bool claim,
                                                  const LiveRecapture& recapture) {
  return with_preview_check(
      owner, selection, request_id, claim, recapture,
      [](State& state, const context_live::Freshness&) -> Result<PersonalSendText> {
        const PersonalPreview& preview = *state.preview;
        // A copy, because the preview keeps its own text until it is replaced or invalidated.
        SecretString copy = preview.text;
        // Tested after the claim, so a text refused here has still used up the preview's one send.
        // Exactly kSendTextSizeLimit's bound, kSendTextLimit bytes, is accepted.
        if (copy.view().size() > kSendTextLimit || is_blank(copy.view())) {
          return fail(std::string(kSendTextSizeLimit));  // the copy is wiped with its buffer
        }
        // The preview's own expiry goes along, so claiming does not lengthen its lifetime.
        return PersonalSendText{.text = std::move(copy),
                                .connection = preview.connection,
                                .expires_at = preview.expires_at};
      });
}

// The response is accepted only if the preview still passes the whole check, re-capture included.
// Once the send has claimed the preview, this must be called with `claim` false, or it fails as
// already sent. `attachment_id` is copied into the answer without being compared here.
Result<Json> finish_personal_ai_send(PersonalOwner& owner, const PersonalSelection& selection,
                                     std::string_view request_id, bool claim,
                                     const LiveRecapture& recapture,
                                     const personal_ai::AssistantResponse& response,
                                     std::string_view attachment_id) {
  return with_preview_check(owner, selection, request_id, claim, recapture,
                            [&](State& state, const context_live::Freshness&) -> Result<Json> {
                              Json object = Json::object();
                              object["request_id"] = state.preview->request_id;
                              object["attachment_id"] = std::string(attachment_id);
                              object["response"] =
                                  personal_ai::serialize_assistant_response_to_value(response);
                              return object;
                            });
}

}  // namespace tessaline::terminal::personal_owner
