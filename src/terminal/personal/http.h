// The personal assistant's HTTP transport to hosted chat providers (OpenAI,
// Anthropic, xAI) and loopback model runtimes (Ollama, LM Studio): its own
// client (HTTP/1.1 only, no proxy, no redirect, no retry), the chat body,
// the wire-size estimate, the send that keeps re-checking cancellation,
// the connection and the preview while the provider works (through the
// response reader of src/terminal/personal/http_answer.h), and the model listing
// of the discover action.
//
// A send or listing blocks its thread (run it on the blocking pool). While
// a request is out, its checks run at least every tick (25 ms) even when
// the peer is silent, and a cancellation wakes them at once through the
// token's waiters. Buffers that held a request or response body are wiped
// on every path.
//
// Thread-safety: no shared state of its own; the cancelled flag and the
// connection's current flag are read as atomics, the still-current checks
// take the owner's and the host's locks briefly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/canonical_text.h"
#include "common/clock.h"
#include "common/json.h"
#include "src/http_client.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/http_answer.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_send.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::personal_ai {

inline constexpr int kPersonalTokenAllowance = 8192;
inline constexpr std::chrono::seconds kPersonalConnectTimeout{10};
inline constexpr std::chrono::seconds kPersonalRequestTimeout{120};
inline constexpr std::chrono::seconds kPersonalListingTimeout{30};
inline constexpr std::chrono::milliseconds kPersonalRecheckTick{25};
inline constexpr std::size_t kPersonalModelPages = 16;
inline constexpr std::size_t kPersonalModelIds = 4096;
inline constexpr std::size_t kPersonalModelIdLimit = 256;

// A new client per request or listing. `reach` is the managed API client's
// settings: only its test-only CA file and connect-to mappings are taken,
// so tests aim the hosted providers at loopback peers.
PersonalResult<std::shared_ptr<const http_client::Client>> build_personal_http_client(
    const http_client::Settings& reach = {});

// The compact chat body for the connection's provider and model, with the
// analysis system prompt and `user_content` as the user message;
// size_limit above 2,097,152 bytes (or for text that is not UTF-8, which
// no body may carry).
PersonalResult<canonical_text::WipedText> build_personal_chat_request(
    const ResolvedPersonalConnection& connection, std::string_view user_content);

PersonalResult<canonical_text::WipedText> build_personal_chat_request(
    const PersonalConnectionLease& lease, std::string_view user_content);

// "<destination>/messages" for Anthropic, "<destination>/chat/completions"
// for the others.
std::string personal_chat_url(const ResolvedPersonalConnection& connection);

// 256 + body bytes + URL bytes + (name + value + 4) per header.
std::uint64_t estimate_request_size(const http_client::Request& request);

// A request with the client it goes through, its body bytes (sent from
// this buffer, never copied into an ordinary string) and its size
// estimate, which counts against the exchange budget.
struct PersonalHttpRequest {
  std::shared_ptr<const http_client::Client> client;
  http_client::Request request;
  canonical_text::WipedText body;
  std::uint64_t size_estimate = 0;
};

// A request of `method` to `url` with copies of the provider headers and
// `body` (none for a GET), its estimate taken.
PersonalHttpRequest prepare_personal_request(
    std::shared_ptr<const http_client::Client> client, std::string method, std::string url,
    std::span<const terminal_provider::ProviderHeader> headers,
    std::optional<canonical_text::WipedText> body = std::nullopt);

// The caller's timers: the overall deadline on `clock`, and the tick that
// bounds how long any wait of the request lasts.
struct PersonalTimers {
  const Clock* clock = &system_clock();
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds tick = kPersonalRecheckTick;

  static PersonalTimers starting_now(std::chrono::milliseconds limit,
                                     const Clock& clock = system_clock());
};

// What every poll of a send or listing checks, in this order: the cancelled
// flag, the connection's current flag, `still_current` (the preview check
// of a send, the ownership check of a listing), the overall deadline, and
// the cancelled flag once more (a cancellation that came during the
// checks). `wake_on_cancel` registers a wake-up with the cancel token for
// the exchange's life, so a cancellation ends a silent wait at once; it
// returns the registration, which unregisters when released.
struct PersonalExchangeChecks {
  const std::atomic<bool>* cancelled = nullptr;
  const std::atomic<bool>* connection_current = nullptr;
  std::function<bool()> still_current;
  std::function<std::shared_ptr<void>(std::function<void()>)> wake_on_cancel;
};

// One chat request: the checks while it waits, then the response reader.
// The body buffer is wiped whatever the outcome.
PersonalResult<Json> send_personal_ai_http_request(const PersonalExchangeChecks& checks,
                                                   const PersonalTimers& timers,
                                                   PersonalHttpRequest request);

// The model listing of the discover action: GET `first_url` with the
// connection's headers, Anthropic's "has_more" pages followed with
// "after_id" (16 pages at most), ids sorted in byte order and distinct.
struct PersonalListingInput {
  Provider provider = Provider::openai;
  const SecretString* api_key = nullptr;
  std::string first_url;
  std::string destination;
  http_client::Settings reach;
};
PersonalResult<std::vector<std::string>> list_personal_ai_models(
    const PersonalExchangeChecks& checks, const PersonalTimers& timers,
    const PersonalListingInput& input);

// The checks over the selection's cancel token and the lease's current
// flag, with `still_current` as the third; both must outlive it. A lease
// without a current flag is never current.
class PersonalTokenChecks {
 public:
  PersonalTokenChecks(terminal::personal_owner::CancelToken& cancel,
                      const PersonalConnectionLease& lease, std::function<bool()> still_current);
  PersonalTokenChecks(const PersonalTokenChecks&) = delete;
  PersonalTokenChecks& operator=(const PersonalTokenChecks&) = delete;

  PersonalExchangeChecks checks;

 private:
  std::atomic<bool> never_current_{false};
};

// The send of an analysis run: the selection's cancel token (its wake-up
// ends a silent wait), the claimed preview's lease (its current flag), and
// the preview-still-current check of the context on every poll, whose own
// sentence becomes selection_changed.
PersonalResult<Json> send_personal_ai_http_request(
    terminal::personal_owner::CancelToken& cancel, const PersonalConnectionLease& lease,
    const terminal_runbook_compensations::PersonalSendContext& context,
    const PersonalTimers& timers, PersonalHttpRequest request);

// The listing of the discover action for the lease's provider, key and
// destination, re-checking that the selection is still the caller's
// (owned_session_from_state); the client reaches the providers the way the
// managed API client's settings say (their test-only CA and mappings).
PersonalResult<std::vector<std::string>> list_personal_ai_models(
    terminal::personal_owner::CancelToken& cancel, const PersonalConnectionLease& lease,
    const shell::AppHandle& app, const terminal::personal_owner::PersonalSelection& selection,
    const PersonalTimers& timers, std::string first_url);

}  // namespace tessaline::personal_ai
