/*
 * Runs one personal analysis on the road its provider selects and returns the answer or a typed
 * failure. The HTTP road builds the request from the lease, sends it, parses the reply, then
 * checks cancellation and preview freshness before releasing the text. The lease is tested once at
 * the entry, and the roads rely on that. The selection's cancel token is shared throughout, and at
 * the end it decides whether a cancellation is reported as a timeout.
 */
#include "src/terminal/personal/analysis.h"

#include <openssl/crypto.h>

#include <utility>

#include "src/desktop_api.h"
#include "src/terminal/personal/codex_road.h"
#include "src/terminal/personal/grok_road.h"
#include "src/terminal/personal/http.h"
#include "src/terminal/personal/personal_send.h"
#include "src/terminal/personal/personal_session.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::personal_ai {

namespace {

// Whole milliseconds, the remainder dropped.
std::uint64_t latency_milliseconds(std::chrono::steady_clock::duration elapsed) {
  // A steady reading never runs backwards; a zero guards a test clock.
  if (elapsed.count() < 0) return 0;
  // Truncates: 1999 microseconds become 1 millisecond, and anything under one millisecond becomes
  // 0.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

PersonalResult<AssistantResponse> run_http_road(const SecretString& text,
                                                const ClientRunContext& context,
                                                const PreviewFreshness& preview,
                                                const std::function<void()>& between_checks) {
  // Dereferenced without a test because run_personal_cli_analysis has already refused a missing
  // lease.
  const PersonalConnectionLease& lease = *context.lease;
  auto& client = context.app.state<desktop_api::DesktopApiClient>();
  const Clock& clock = *terminal::personal_owner::selection_owner(context.selection)->clock;
  // Started before the request is built, so the reported latency covers preparation, sending,
  // parsing and the closing checks, not network time alone.
  const auto started = clock.steady_now();

  auto body = build_personal_chat_request(lease, text.view());
  if (!body) return std::unexpected(body.error());
  auto http = build_personal_http_client(client.http().settings());
  if (!http) return std::unexpected(PersonalFailure::offline());
  // A lease without a secret passes a null pointer, leaving the header builder to decide whether
  // this provider can do without one.
  auto headers = terminal_provider::build_provider_request_headers(
      lease.provider(), lease.secret ? &*lease.secret : nullptr);
  if (!headers) return std::unexpected(PersonalFailure::key_missing());
  PersonalHttpRequest request = prepare_personal_request(
      std::move(*http), "POST", personal_chat_url(lease.resolved), *headers, std::move(*body));

  // Carries the same expiry, request id and recapture that the check after the answer uses, so the
  // send and that check judge one and the same preview.
  const terminal_runbook_compensations::PersonalSendContext still{.app = context.app,
                                                                  .selection = context.selection,
                                                                  .expires_at = preview.expires_at,
                                                                  .request_id = preview.request_id,
                                                                  .recapture = preview.recapture};
  auto value = send_personal_ai_http_request(
      *context.selection.cancel, lease, still,
      PersonalTimers::starting_now(kPersonalRequestTimeout, clock), std::move(request));
  if (!value) return std::unexpected(value.error());
  auto answer = parse_personal_chat_response(lease.provider() == Provider::anthropic, *value);
  if (!answer) return std::unexpected(answer.error());

  // An answer nobody may read any more is wiped before it is dropped.
  const auto drop = [&answer](PersonalFailure failure) {
    // The cleanse must happen while the answer still owns its buffer; OPENSSL_cleanse is used
    // because a plain memset before destruction may be optimised away.
    OPENSSL_cleanse(answer->data(), answer->size());
    return std::unexpected(failure);
  };
  if (context.selection.cancel->is_cancelled()) return drop(PersonalFailure::request_cancelled());
  // Runs between the cancellation test and the freshness test, so a change made by this hook is
  // still seen by the latter.
  if (between_checks) between_checks();
  if (!terminal::personal_session::personal_preview_still_current(
          lease, context.app, context.selection, preview.expires_at, preview.request_id,
          preview.recapture)) {
    // The token is read again because a cancel may arrive after the first test; the failure then
    // names the cancellation and not a changed selection.
    return drop(
        PersonalFailure::selection_changed_unless(context.selection.cancel->is_cancelled()));
  }
  return AssistantResponse{.provider = lease.provider(),
                           .model = lease.model(),
                           .text = std::move(*answer),
                           .latency_ms = latency_milliseconds(clock.steady_now() - started)};
}

}  // namespace

PersonalResult<AssistantResponse> run_personal_cli_analysis(AnalysisRun run) {
  if (!run.context.lease || run.context.lease->model().empty()) {
    return std::unexpected(PersonalFailure::model_missing());
  }
  // Holds its own share of the token, which may be null; the expiry test below therefore checks
  // the pointer first.
  const std::shared_ptr<terminal::personal_owner::CancelToken> token = run.context.selection.cancel;
  PersonalResult<AssistantResponse> result = [&]() -> PersonalResult<AssistantResponse> {
    switch (run.context.lease->provider()) {
      case Provider::codex:
        return std::unexpected(run_codex_road(std::move(run.text), run.context, run.preview));
      case Provider::grok:
        return std::unexpected(run_grok_road(std::move(run.text), run.context, run.preview));
      default:
        return run_http_road(run.text, run.context, run.preview, run.between_answer_checks);
    }
  }();
  // The send lives as long as its preview: the cancel that the end of that
  // lifetime sends is no one's cancel, and the send timed out.
  if (!result && result.error().failure_class() == PersonalFailureClass::request_cancelled &&
      token && token->expired())
    return std::unexpected(PersonalFailure::timed_out());
  // Successes and other failures pass through unchanged; a cancellation stays one when the token
  // has not expired, as when the user stops the request early.
  return result;
}

}  // namespace tessaline::personal_ai
