/*
 * Takes an analysis from preview through send to result, checking at the steps that capture, claim
 * or publish that the selection still owns its session. A preview is built from a fresh read of
 * the live output and given a detached expiry timer. Claiming a send turns it into an AnalysisRun
 * that the caller executes, and finishing passes the response back to the owner. The selection
 * holds its owner weakly, so each step locks it anew, and comparison with the live terminal goes
 * through a recapture callback.
 */
#include "src/terminal/personal/personal_analysis.h"

#include <utility>

#include "platform/shell/asio.h"
#include "src/desktop_api.h"
#include "src/terminal/context/live_source.h"
#include "src/terminal/personal/personal_session.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::personal_analysis {

namespace {

// The owner the selection was taken from; gone only once the application
// is, and then the terminal is gone too.
Result<std::shared_ptr<personal_owner::PersonalOwner>> owner_of(
    const personal_owner::PersonalSelection& selection) {
  // A successful lock also keeps the owner alive for the rest of the caller's work.
  std::shared_ptr<personal_owner::PersonalOwner> owner = selection.owner.lock();
  if (!owner) return fail(std::string(kTerminalChanged));
  return owner;
}

asio::awaitable<void> expire_after(std::weak_ptr<personal_owner::PersonalOwner> owner,
                                   personal_owner::PersonalSelection selection,
                                   std::chrono::steady_clock::duration delay) {
  // The parameters are taken by value because this coroutine runs detached, long after its starter
  // returned. The weak owner lets the application drop it while the timer sleeps.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  asio::error_code error;
  // redirect_error puts a cancelled wait into `error` instead of throwing, so the coroutine can
  // end quietly.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;  // the runtime is shutting down
  // The cancel is conditional on the selection, so a late timer does not hit a newer one.
  if (auto held = owner.lock()) personal_owner::cancel_if_selection_current(*held, selection);
}

}  // namespace

personal_owner::LiveRecapture host_live_recapture(const shell::AppHandle& app) {
  // The callback keeps a bare pointer to application state, so it must not be called after the
  // application is gone.
  session::Host* host = &app.state<session::Host>();
  return [host](const session::Binding& binding,
                const context::ContextPreview& projection) -> Result<context_live::Freshness> {
    return live_source::capture_live_projection(*host, binding, projection);
  };
}

Result<Json> prepare_personal_analysis_preview(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::shared_ptr<const personal_ai::PersonalConnectionLease> lease, std::string_view question,
    std::chrono::steady_clock::duration expiry) {
  // Tested first, so a connection without a model costs no capture and starts no timer.
  if (!lease || lease->model().empty()) return fail(std::string(kChooseModelFirst));
  auto capture = TRY(live_source::reread_live_output(app.state<session::Host>(), selection.binding,
                                                     selection.attachment_id));
  // Checked after the capture, not before, so that a terminal which changed while its output was
  // being read is noticed.
  if (!personal_session::owned_session_from_state(app, selection)) {
    return fail(std::string(kTerminalChangedDuringCapture));
  }
  const std::shared_ptr<personal_owner::PersonalOwner> owner = TRY(owner_of(selection));
  auto object = TRY(personal_owner::prepare_personal_ai_preview(
      *owner, selection, std::move(capture), std::move(lease), question));
  // Started only once the preview exists; every earlier failure returns without leaving a timer
  // behind. The owner is handed over as a weak pointer.
  expire_personal_ai_selection_task(app.runtime(), owner, selection, expiry);
  return object;
}

Result<personal_ai::AnalysisRun> claim_personal_analysis_send(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::string_view request_id, personal_ai::ClientRunner* runner) {
  if (!personal_session::owned_session_from_state(app, selection)) {
    return fail(std::string(kTerminalChanged));
  }
  auto recapture = host_live_recapture(app);
  const std::shared_ptr<personal_owner::PersonalOwner> owner = TRY(owner_of(selection));
  // The claim uses `recapture` first and the run takes it over below, so these two steps cannot be
  // swapped.
  auto claimed =
      TRY(personal_owner::claim_personal_send_text(*owner, selection, request_id, true, recapture));
  // The run carries its own copies of the app handle, selection and request id, since it is
  // executed on a worker after this call has returned. Only the runner is a bare pointer, which
  // the caller must keep alive.
  return personal_ai::AnalysisRun{
      .text = std::move(claimed.text),
      .context = {.app = app,
                  .selection = selection,
                  .lease = std::move(claimed.connection),
                  .runner = runner ? runner : &personal_ai::embedded_client_runner()},
      .preview = {.expires_at = claimed.expires_at,
                  .request_id = std::string(request_id),
                  .recapture = std::move(recapture)}};
}

Result<Json> finish_personal_analysis_send(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::string_view request_id, personal_ai::PersonalResult<personal_ai::AssistantResponse> run) {
  // A failed run is reported with its own error, before the session is looked at.
  auto response = TRY(personal_ai::personal_result(std::move(run)));
  // The run may have taken long enough for the terminal to change; its response is then dropped
  // instead of being shown against another session.
  if (!personal_session::owned_session_from_state(app, selection)) {
    return fail(std::string(kResultNoLongerCurrent));
  }
  const std::shared_ptr<personal_owner::PersonalOwner> owner = TRY(owner_of(selection));
  return personal_owner::finish_personal_ai_send(*owner, selection, request_id, false,
                                                 host_live_recapture(app), response,
                                                 selection.attachment_id);
}

Result<Json> personal_preview_freshness(const shell::AppHandle& app,
                                        const personal_owner::PersonalSelection& selection,
                                        std::string_view request_id) {
  // No session check is made here; the owner judges the request with the recapture callback.
  const std::shared_ptr<personal_owner::PersonalOwner> owner = TRY(owner_of(selection));
  return personal_owner::check_personal_preview_freshness(*owner, selection, request_id, false,
                                                          host_live_recapture(app));
}

void expire_personal_ai_selection_task(shell::Runtime& runtime,
                                       std::weak_ptr<personal_owner::PersonalOwner> owner,
                                       personal_owner::PersonalSelection selection,
                                       std::chrono::steady_clock::duration delay) {
  // Returns at once. Nothing waits for the detached task, so it owns all that it uses.
  asio::co_spawn(runtime.workers(), expire_after(std::move(owner), std::move(selection), delay),
                 asio::detached);
}

}  // namespace tessaline::terminal::personal_analysis
