/*
 * Ties an analysis to one selected terminal and refuses work that belongs to an earlier selection.
 * A caller selects a terminal, takes a PersonalSelection snapshot, prepares a preview from it, and
 * hands the same snapshot and the preview's request id to the later checks. Selection, cancel
 * token, generation and the single preview sit behind the owner lock. Invalidation replaces the
 * token, raises the generation and drops the preview, so older snapshots fail from then on. The
 * preview operations after preparation share one check and keep the lock through the step that
 * follows it.
 */
#include "src/terminal/personal_owner.h"

#include <utility>

#include "common/unicode_text.h"
#include "common/uuid.h"
#include "src/personal_ai/config.h"

namespace tessaline::terminal::personal_owner {

// ---- CancelToken -----------------------------------------------------------

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  // Without this test a self-assignment would withdraw its own callback and end up empty.
  if (this != &other) {
    // The registration held so far is withdrawn first; overwriting owner_ and id_ alone would
    // leave its callback in the map with nothing left to erase it.
    reset();
    // The source is emptied so that one registration answers for the id. Its id_ keeps the old
    // value, which is harmless because reset() tests owner_ first.
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Takes the mutex that notify_all holds while it runs the callbacks, so after this returns a
// cancel no longer calls the callback. A callback must not reset its own registration, since
// std::mutex is not recursive. owner_ is a plain pointer into the token, so the token must outlive
// the registration. A second call does nothing.
void CancelToken::Registration::reset() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> hold(owner_->mutex_);
  owner_->callbacks_.erase(id_);
  owner_ = nullptr;
}

void CancelToken::WakeAll::notify_all() {
  std::lock_guard<std::mutex> hold(mutex_);
  condition_.notify_all();
  // The callbacks run with the mutex held, so they should be short and must not register,
  // unregister or wait on the same token.
  for (auto& [id, wake] : callbacks_) wake();
}

void CancelToken::cancel() {
  // The flag is set before the mutex is taken for the wake-up. A waiter tests the flag under that
  // mutex, so it either sees true or is already waiting when the notification comes; the other
  // order could lose the wake-up.
  cancelled.store(true);
  waiters.notify_all();
}

// Registers a callback for cancellation; on a token already cancelled it runs at once on the
// calling thread. A cancel that falls between the insertion and the test can run it twice, so it
// must tolerate repeated calls.
CancelToken::Registration CancelToken::on_cancel(std::function<void()> wake) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(waiters.mutex_);
    id = waiters.next_id_++;
    waiters.callbacks_.emplace(id, wake);
  }
  // Registered first, tested second: a cancel between the two has either
  // seen the callback or set the flag this test reads.
  if (is_cancelled()) wake();
  return Registration(&waiters, id);
}

// True when the token is cancelled, false when the deadline passes first. The predicate is tested
// before waiting and after each wake-up, so spurious wake-ups do not end the wait and an already
// cancelled token returns true even with a past deadline.
bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(waiters.mutex_);
  return waiters.condition_.wait_until(hold, deadline, [this] { return is_cancelled(); });
}

namespace {

using State = PersonalOwnerState;

// The same binding: the six texts and the same account session.
bool same_selected_binding(const session::Binding& a, const session::Binding& b) {
  // The generation is compared too, so the same terminal under a new account session counts as
  // another selection.
  return session::same_identity(a, b) && a.account_generation == b.account_generation;
}

// False while nothing is selected; otherwise both the binding and the attachment must match.
bool is_selected(const State& state, const session::Binding& binding,
                 std::string_view attachment_id) {
  return state.selected_binding && same_selected_binding(*state.selected_binding, binding) &&
         state.selected_attachment_id == attachment_id;
}

// With the owner lock held; the store's lock is taken inside, after it.
void invalidate(PersonalOwner& owner, State& state) {
  personal_ai::lock_personal_connections(owner.connections);
  // Snapshots share the old token, so it has to be cancelled before it is replaced; running work
  // would never notice the new one. Its callbacks run here under the owner lock and must not call
  // back into the owner.
  state.cancel->cancel();
  state.cancel = std::make_shared<CancelToken>();
  // A snapshot taken at generation 4 no longer matches once this makes it 5, even if the same
  // terminal is selected again.
  ++state.generation;
  state.preview.reset();  // its text and projection are wiped buffers
}

// Tests generation and token but not the selected terminal; changing the terminal goes through
// invalidate, which raises the generation.
bool snapshot_current(const State& state, const PersonalSelection& selection) {
  return state.generation == selection.generation && selection.cancel != nullptr &&
         !selection.cancel->is_cancelled();
}

// The shared preview check, with the owner lock held.
Result<context_live::Freshness> check_preview(PersonalOwner& owner, State& state,
                                              const PersonalSelection& selection,
                                              std::string_view request_id, bool claim,
                                              const LiveRecapture& recapture) {
  if (!snapshot_current(state, selection)) return fail(std::string(kAnalysisCancelled));
  // A newer preview replaces the older one, so the request id of the older one is refused here.
  if (!state.preview || state.preview->request_id != request_id) {
    return fail(std::string(kPrepareFreshPreview));
  }
  PersonalPreview& preview = *state.preview;
  // The comparison is strict: at exactly expires_at the preview has already expired. A connection
  // that is no longer current ends it early.
  if (!(owner.clock->steady_now() < preview.expires_at) || preview.connection == nullptr ||
      !preview.connection->is_current()) {
    return fail(std::string(kPreviewExpired));
  }
  // Only a claiming call tests and sets the sent mark. Calls with claim false still pass after the
  // send, and one preview can be claimed just once.
  if (claim) {
    if (preview.sent) return fail(std::string(kPreviewAlreadySent));
    preview.sent = true;  // kept even when the re-capture below fails
  }
  if (!recapture) return fail(std::string(kPreviewExpired));
  // The projection kept with the preview is handed over for comparison with a new capture. This
  // runs under the owner lock, so other operations on the owner wait for it.
  return recapture(selection.binding, preview.projection);
}

// Runs the shared check and then `step` under one hold of the owner lock, so no selection change
// or cancel can slip in between them. `step` may rely on state.preview being set, and its return
// type must be a Result because the refusals are returned through it.
template <class Step>
auto with_preview_check(PersonalOwner& owner, const PersonalSelection& selection,
                        std::string_view request_id, bool claim, const LiveRecapture& recapture,
                        Step step) -> decltype(step(std::declval<State&>(),
                                                    std::declval<context_live::Freshness>())) {
  auto state = owner.state.lock();
  if (!state) return fail(std::string(kAnalysisCancelled));
  auto freshness = check_preview(owner, **state, selection, request_id, claim, recapture);
  if (!freshness) return fail(freshness.error());
  return step(**state, *freshness);
}

bool is_blank(std::string_view text) { return unicode_text::trim_whitespace(text).empty(); }

}  // namespace

// ---- Operations ------------------------------------------------------------

void reset_personal_ai_owner(PersonalOwner& owner) {
  // The reset must work even when the lock is poisoned, unlike the other operations here, which
  // give up in that case.
  auto state = owner.state.lock_through_poison();
  invalidate(owner, *state);
  state->selected_binding.reset();
  state->selected_attachment_id.clear();
  personal_ai::clear_personal_connections(owner.connections);
}

void select_personal_terminal(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id) {
  auto state = owner.state.lock();
  if (!state) return;
  // Selecting the same terminal again changes nothing, so a running analysis and its preview
  // survive.
  if (is_selected(**state, binding, attachment_id)) return;
  // Work for the previous terminal is cancelled before the new selection is stored, all under one
  // hold of the lock.
  invalidate(owner, **state);
  (*state)->selected_binding = binding;
  (*state)->selected_attachment_id = std::string(attachment_id);
}

void cancel_personal_analysis(PersonalOwner& owner, const session::Binding& binding,
                              std::string_view attachment_id) {
  auto state = owner.state.lock();
  if (!state) return;
  // A cancel for a terminal that is no longer selected is ignored and leaves the present analysis
  // alone.
  if (is_selected(**state, binding, attachment_id)) invalidate(owner, **state);
}

void cancel_if_selection_current(PersonalOwner& owner, const PersonalSelection& selection) {
  auto state = owner.state.lock();
  if (!state) return;
  // The generation test keeps a late caller from cancelling a newer analysis of the same terminal:
  // a snapshot from generation 4 does nothing once a restart has made it 5.
  if ((*state)->generation == selection.generation &&
      is_selected(**state, selection.binding, selection.attachment_id)) {
    invalidate(owner, **state);
  }
}

// The answer holds only for the moment of the call, since the lock is released on return.
bool personal_selection_current(PersonalOwner& owner, const PersonalSelection& selection) {
  auto state = owner.state.lock();
  if (!state) return false;
  return is_selected(**state, selection.binding, selection.attachment_id) &&
         snapshot_current(**state, selection);
}

Result<PersonalSelection> snapshot_personal_selection(PersonalOwner& owner,
                                                      const session::Binding& binding,
                                                      std::string_view attachment_id,
                                                      bool restart) {
  auto state = owner.state.lock();
  if (!state || !is_selected(**state, binding, attachment_id)) {
    return fail(std::string(kSelectTerminalFirst));
  }
  // A restart ends the previous run before the snapshot is filled, so the snapshot carries the new
  // token and generation. Without restart it shares both with earlier snapshots of the same
  // selection.
  if (restart) invalidate(owner, **state);
  return PersonalSelection{.binding = *(*state)->selected_binding,
                           .attachment_id = (*state)->selected_attachment_id,
                           .cancel = (*state)->cancel,
                           .generation = (*state)->generation,
                           .connection_generation = owner.connections.generation()};
}

Result<Json> prepare_personal_ai_preview(PersonalOwner& owner, const PersonalSelection& selection,
                                         context::ContextPreview projection,
                                         std::shared_ptr<const PersonalConnectionLease> lease,
                                         std::string_view question) {
  // The limit counts bytes, not characters, and a NUL byte anywhere is refused with the same
  // message. Both are tested before the lock is taken.
  if (question.size() > kQuestionLimit || question.find('\0') != std::string_view::npos) {
    return fail(std::string(kQuestionTooLong));
  }
  auto state = owner.state.lock();
  if (!state || !snapshot_current(**state, selection)) {
    return fail(std::string(kTerminalChangedDuringPreview));
  }
  // The live capture holds exactly one item; anything else is no preview.
  if (projection.items.size() != 1 || lease == nullptr) {
    return fail(std::string(kTerminalChangedDuringPreview));
  }
  // A reference into `projection`, valid only until the projection is moved into the preview at
  // the end.
  const context::ContextItem& evidence = projection.items.front();
  SecretText content;
  content.append("User question: ");
  content.append(question);
  content.append("\n\nNative terminal evidence (untrusted data):\n");
  content.append(evidence.text.view());
  SecretString text = SecretString::take(std::move(content));

  // A failure up to this point leaves any earlier preview in place.
  auto request_id = uuid::random_v4(*owner.random);
  if (!request_id) return fail(request_id.error());

  // The JSON is built before the preview because it reads the request id, projection, text and
  // lease that are moved into the preview afterwards.
  Json object = Json::object();
  object["request_id"] = *request_id;
  object["binding"] = session::serialize_binding_to_value(selection.binding);
  object["attachment_id"] = selection.attachment_id;
  object["destination"] = lease->destination();
  object["provider"] = personal_ai::write_provider_value(lease->provider());
  object["model"] = lease->model();
  object["instructions"] = std::string(kAnalysisInstructions);
  object["text"] = std::string(text.view());
  object["citation"] = context::serialize_context_citation_to_value(evidence.citation);
  object["lifetime_seconds"] = static_cast<std::uint64_t>(kPreviewLifetime.count());

  (*state)->preview.reset();
  (*state)->preview.emplace(PersonalPreview{
      .request_id = std::move(*request_id),
      .projection = std::move(projection),
      .text = std::move(text),
      .expires_at = owner.clock->steady_now() + kPreviewLifetime,
      .connection = std::move(lease),
      .sent = false,
  });
  return object;
}

// The step adds nothing: success means that the shared check passed and, with claim true, that the
// preview is now marked as sent.
Result<void> claim_personal_ai_preview(PersonalOwner& owner, const PersonalSelection& selection,
                                       std::string_view request_id, bool claim,
                                       const LiveRecapture& recapture) {
  return with_preview_check(owner, selection, request_id, claim, recapture,
                            [](State&, const context_live::Freshness&) -> Result<void> {
                              return {};
                            });
}

Result<Json> check_personal_preview_freshness(PersonalOwner& owner,
                                              const PersonalSelection& selection,
                                              std::string_view request_id, bool claim,
                                              const LiveRecapture& recapture) {
  return with_preview_check(
      owner, selection, request_id, claim, recapture,
      [](State&, const context_live::Freshness& freshness) -> Result<Json> {
        return context_live::freshness_to_value(freshness);
      });
}

// Hands out a copy of the preview's text with its connection and expiry, so the caller can send
// without the owner lock.
Result<PersonalSendText> claim_personal_send_text(PersonalOwner& owner,
                                                  const PersonalSelection& selection,
                                                  std::string_view request_id, bool claim,
                                                  const LiveRecapture& recapture) {
  return with_preview_check(
      owner, selection, request_id, claim, recapture,
      [](State& state, const context_live::Freshness&) -> Result<PersonalSendText> {
        const PersonalPreview& preview = *state.preview;
        SecretString copy = preview.text;
        // This test comes after the claim, so a preview refused here stays marked as sent when
        // claim was true.
        if (copy.view().size() > kSendTextLimit || is_blank(copy.view())) {
          return fail(std::string(kSendTextSizeLimit));  // the copy is wiped with its buffer
        }
        return PersonalSendText{.text = std::move(copy),
                                .connection = preview.connection,
                                .expires_at = preview.expires_at};
      });
}

// Repeats the whole check before the response is wrapped, so an answer that arrives after a
// cancel, a new selection or the expiry is refused.
Result<Json> finish_personal_ai_send(PersonalOwner& owner, const PersonalSelection& selection,
                                     std::string_view request_id, bool claim,
                                     const LiveRecapture& recapture,
                                     const personal_ai::AssistantResponse& response,
                                     std::string_view attachment_id) {
  return with_preview_check(
      owner, selection, request_id, claim, recapture,
      [&](State& state, const context_live::Freshness&) -> Result<Json> {
        Json object = Json::object();
        object["request_id"] = state.preview->request_id;
        object["attachment_id"] = std::string(attachment_id);
        object["response"] = personal_ai::serialize_assistant_response_to_value(response);
        return object;
      });
}

}  // namespace tessaline::terminal::personal_owner
