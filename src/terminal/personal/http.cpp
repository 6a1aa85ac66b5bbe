/*
 * Builds chat and model-listing requests, sends them under repeated checks, and turns each ending
 * into a value or a PersonalFailure. Sends and listings meet in exchange, which hands the checks
 * to the HTTP client as its abandon callback and the response to a PersonalResponseReader. A
 * running byte count starts from the request's estimate and passes through the reader, so a
 * listing carries it from page to page. The overloads that take a cancel token and a lease
 * assemble the checks and call the general ones.
 */
#include "src/terminal/personal/http.h"

#include <algorithm>
#include <utility>

#include "common/url.h"
#include "src/desktop_api.h"
#include "src/terminal/personal/cli.h"
#include "src/terminal/personal/personal_session.h"

namespace tessaline::personal_ai {
namespace {

using http_client::Outcome;
using http_client::ResponseHead;

// The checks of one poll, in their fixed order.
std::optional<PersonalFailure> poll_failure(const PersonalExchangeChecks& checks,
                                            const PersonalTimers& timers) {
  // A null flag pointer counts as not cancelled. Each call loads the atomic again, so a
  // cancellation that arrives between two checks is seen by the next call.
  const auto cancelled = [&] { return checks.cancelled && checks.cancelled->load(); };
  if (cancelled()) return PersonalFailure::request_cancelled();
  // The cancelled flag is read once more while the failure is built, so a cancellation that
  // arrived after the first check can still be taken into account.
  if (checks.connection_current && !checks.connection_current->load())
    return PersonalFailure::selection_changed_unless(cancelled());
  if (checks.still_current && !checks.still_current())
    return PersonalFailure::selection_changed_unless(cancelled());
  // Reaching the deadline exactly is already too late: with a 30 s limit started at 100 s, a poll
  // at 130 s times out.
  if (timers.clock->steady_now() >= timers.deadline) return PersonalFailure::timed_out();
  if (cancelled()) return PersonalFailure::request_cancelled();
  return std::nullopt;
}

// One request and its response under the checks: they run before the
// request leaves, after every wait of at most one tick, after every
// wake-up of the cancel token and while data flows. The token's wake-up
// is registered before the first check, so a cancellation between the two
// is never missed.
PersonalResult<PersonalExchangeValue> exchange(const PersonalExchangeChecks& checks,
                                               const PersonalTimers& timers,
                                               const http_client::Client& client,
                                               http_client::Request& request, std::uint64_t spent) {
  // Shared ownership, because the callback registered with the token keeps its own reference. The
  // registration is a local, so it is released on every return from here.
  auto wakeup = std::make_shared<http_client::Wakeup>();
  std::shared_ptr<void> registration;
  if (checks.wake_on_cancel) registration = checks.wake_on_cancel([wakeup] { wakeup->wake(); });
  if (auto failure = poll_failure(checks, timers)) return std::unexpected(*failure);

  // The abandon callback can only answer yes or no, so the reason is kept here for after the send.
  // Each poll overwrites it, leaving the result of the latest one.
  std::optional<PersonalFailure> check_failure;
  request.abandon = [&] {
    check_failure = poll_failure(checks, timers);
    return check_failure.has_value();
  };
  PersonalResponseReader reader(spent);
  const Outcome outcome = client.send(request, reader, http_client::Recheck{timers.tick, wakeup});
  // The callback refers to locals of this function, while the request belongs to the caller and
  // lives on. Clearing it keeps a dangling callback from staying behind.
  request.abandon = nullptr;
  // Both conditions are needed: the client must have stopped because of the callback, and a reason
  // must be stored. Any other outcome is left to the reader to judge.
  if (outcome.abandoned && check_failure) {
    (void)reader.finish(outcome);  // wipes what the body held
    return std::unexpected(*check_failure);
  }
  return reader.finish(outcome);
}

// A model id: 1 to 256 bytes without a C0 or C1 control character.
bool is_model_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > kPersonalModelIdLimit) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. So C2 85 is refused, while C2
    // A0, a no-break space, passes. The index test keeps a trailing 0xC2 from reading past the
    // end.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Looser than is_model_id: control characters are accepted, because a cursor is only sent back in
// form-encoded shape and never joins the listed ids.
bool is_page_cursor(const Json& id) {
  return id.is_string() && !id.get_ref<const std::string&>().empty() &&
         id.get_ref<const std::string&>().size() <= kPersonalModelIdLimit;
}

// "<destination>/models?after_id=<last id>", form-encoded.
PersonalResult<std::string> next_page_url(std::string_view destination, std::string_view last_id) {
  auto parsed = url::parse(std::string(destination) + "/models");
  if (!parsed) return std::unexpected(PersonalFailure::invalid_endpoint());
  const std::pair<std::string_view, std::string_view> pair{"after_id", last_id};
  // Encoding keeps the id a single value: "a&b" becomes "after_id=a%26b" and cannot add a
  // parameter of its own.
  const SecretString encoded = url::encode_form_body(std::span(&pair, 1));
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query += '&';
  query += encoded.view();
  parsed->query = std::move(query);
  return parsed->href();
}

}  // namespace

PersonalResult<std::shared_ptr<const http_client::Client>> build_personal_http_client(
    const http_client::Settings& reach) {
  http_client::Settings settings;
  settings.connect_timeout = kPersonalConnectTimeout;
  // The whole-request limit is the only time limit: a model may think for
  // a minute before its first byte.
  settings.low_speed_bytes = 0;
  settings.low_speed_time = std::chrono::seconds(0);
  settings.use_proxies = false;
  settings.http1_only = true;
  settings.test_ca_file = reach.test_ca_file;
  settings.test_connect_to = reach.test_connect_to;
  auto client = http_client::Client::create(std::move(settings));
  if (!client) return std::unexpected(PersonalFailure::offline());
  return std::move(*client);
}

PersonalResult<canonical_text::WipedText> build_personal_chat_request(
    const ResolvedPersonalConnection& connection, std::string_view user_content) {
  using canonical_text::append_string;
  const Provider provider = connection.configuration.provider;
  canonical_text::WipedText body;
  // Collects the result of each append_string. The call stands before `&& valid`, so every append
  // still runs after a failure, and one failure keeps the flag false until the check at the end.
  bool valid = true;
  // Writes the member without a comma on either side; the caller supplies the separators. The
  // openai branch puts one before the call, and the last branch ends its own literal with one.
  const auto put_messages = [&] {
    body.put(R"("messages":[{"role":"system","content":)");
    valid = append_string(body, kAssistantInstructions) && valid;
    body.put(R"(},{"role":"user","content":)");
    valid = append_string(body, user_content) && valid;
    body.put("}]");
  };
  body.put(R"({"model":)");
  valid = append_string(body, connection.configuration.model) && valid;
  // Anthropic takes the instructions as a top-level "system" member, the others as the first
  // message. The token limit is spelled out in each literal with the same number as
  // kPersonalTokenAllowance, so a change has to touch them all.
  if (provider == Provider::anthropic) {
    body.put(R"(,"max_tokens":8192,"stream":false,"system":)");
    valid = append_string(body, kAssistantInstructions) && valid;
    body.put(R"(,"messages":[{"role":"user","content":)");
    valid = append_string(body, user_content) && valid;
    body.put("}]}");
  } else if (provider == Provider::openai) {
    body.put(",");
    put_messages();
    body.put(R"(,"stream":false,"tool_choice":"none","max_completion_tokens":8192})");
  } else {
    body.put(R"(,"max_tokens":8192,"stream":false,"tool_choice":"none",)");
    put_messages();
    body.put("}");
  }
  // Only the body is measured here; URL, headers and the fixed allowance join later in
  // estimate_request_size. A body exactly at the budget passes and one byte more fails.
  if (!valid || body.size() > kPersonalExchangeBudget) {
    body.wipe();
    return std::unexpected(PersonalFailure::size_limit());
  }
  return body;
}

PersonalResult<canonical_text::WipedText> build_personal_chat_request(
    const PersonalConnectionLease& lease, std::string_view user_content) {
  return build_personal_chat_request(lease.resolved, user_content);
}

std::string personal_chat_url(const ResolvedPersonalConnection& connection) {
  return connection.destination + (connection.configuration.provider == Provider::anthropic
                                       ? "/messages"
                                       : "/chat/completions");
}

std::uint64_t estimate_request_size(const http_client::Request& request) {
  // The sums saturate, so a huge size stays at the maximum instead of wrapping to a small number
  // that would slip under the budget. A GET with a 40-byte URL and one header of 13 and 20 bytes
  // gives 256 + 40 + 37 = 333.
  std::uint64_t total = 256;
  if (request.body)
    total = saturating_add(total, request.body->size());
  else if (request.body_view)
    total = saturating_add(total, request.body_view->size());
  total = saturating_add(total, request.url.size());
  for (const auto& header : request.headers)
    total = saturating_add(total, header.name.size() + header.value.size() + 4);
  return total;
}

PersonalHttpRequest prepare_personal_request(
    std::shared_ptr<const http_client::Client> client, std::string method, std::string url,
    std::span<const terminal_provider::ProviderHeader> headers,
    std::optional<canonical_text::WipedText> body) {
  PersonalHttpRequest prepared;
  prepared.client = std::move(client);
  prepared.request.method = std::move(method);
  prepared.request.url = std::move(url);
  prepared.request.total_timeout = kPersonalRequestTimeout;
  for (const auto& header : headers)
    prepared.request.headers.emplace_back(header.name, header.value.view());
  if (body) {
    prepared.body = std::move(*body);
    // The buffer is the request's from here on; it never moves again.
    prepared.request.body_view = prepared.body.view();
  }
  // Must come last: the estimate reads the URL, headers and body view set above, and would be too
  // small if taken earlier.
  prepared.size_estimate = estimate_request_size(prepared.request);
  return prepared;
}

PersonalTimers PersonalTimers::starting_now(std::chrono::milliseconds limit, const Clock& clock) {
  // The limit becomes one absolute point in time, so the pages of a listing share it and no page
  // starts it afresh. The clock is kept by address and must outlive the timers.
  return PersonalTimers{&clock, clock.steady_now() + limit, kPersonalRecheckTick};
}

PersonalResult<Json> send_personal_ai_http_request(const PersonalExchangeChecks& checks,
                                                   const PersonalTimers& timers,
                                                   PersonalHttpRequest request) {
  auto result = exchange(checks, timers, *request.client, request.request, request.size_estimate);
  // Wiped before the result is looked at, so success and failure are both covered; the exchange is
  // over by then and no longer needs the bytes.
  request.body.wipe();
  if (!result) return std::unexpected(result.error());
  return std::move(result->value);
}

PersonalResult<std::vector<std::string>> list_personal_ai_models(
    const PersonalExchangeChecks& checks, const PersonalTimers& timers,
    const PersonalListingInput& input) {
  // Checked before the client and the key-bearing headers are built; exchange then polls again for
  // each page.
  if (auto failure = poll_failure(checks, timers)) return std::unexpected(*failure);
  auto client = build_personal_http_client(input.reach);
  if (!client) return std::unexpected(client.error());
  auto headers = terminal_provider::build_provider_request_headers(input.provider, input.api_key);
  if (!headers) return std::unexpected(PersonalFailure::key_missing());

  std::vector<std::string> ids;
  std::uint64_t spent = 0;
  std::optional<std::string> pending = input.first_url;
  for (std::size_t pages = 0; pages < kPersonalModelPages && pending; ++pages) {
    PersonalHttpRequest page =
        prepare_personal_request(*client, "GET", std::move(*pending), *headers);
    // Moving the string out leaves the optional engaged. Without the reset the loop would go round
    // again with a moved-from URL, and the test after the loop would report a limit that was not
    // hit.
    pending.reset();
    spent = saturating_add(spent, page.size_estimate);
    // A total equal to the budget already fails, so at least one byte is left for the response
    // when the request goes out.
    if (spent > kPersonalExchangeBudget - 1) return std::unexpected(PersonalFailure::size_limit());
    auto answer = exchange(checks, timers, **client, page.request, spent);
    if (!answer) return std::unexpected(answer.error());
    // Assigned, not added: the reader was started with the running count, so adding would count
    // the earlier bytes twice.
    spent = answer->spent;
    const Json* data = answer_member(answer->value, "data");
    if (!data || !data->is_array()) return std::unexpected(PersonalFailure::no_usable_answer());
    for (const Json& model : *data) {
      const Json* id = answer_member(model, "id");
      // One unusable id fails the whole listing; the ids gathered so far are not returned as a
      // partial list.
      if (!id || !is_model_id(*id)) return std::unexpected(PersonalFailure::no_usable_answer());
      // Tested before the push, so the 4,097th id fails. Duplicates count too, since they are
      // removed only after the last page.
      if (ids.size() == kPersonalModelIds) return std::unexpected(PersonalFailure::size_limit());
      ids.push_back(id->get<std::string>());
    }
    const Json* has_more = answer_member(answer->value, "has_more");
    // Anything but a true boolean means this was the last page. Once more pages are announced, a
    // missing or unusable "last_id" is a failure, because stopping there would pass off a cut list
    // as complete.
    if (input.provider == Provider::anthropic && has_more && has_more->is_boolean() &&
        has_more->get<bool>()) {
      const Json* last_id = answer_member(answer->value, "last_id");
      if (!last_id || !is_page_cursor(*last_id))
        return std::unexpected(PersonalFailure::no_usable_answer());
      auto next = next_page_url(input.destination, last_id->get_ref<const std::string&>());
      if (!next) return std::unexpected(next.error());
      pending = std::move(*next);
    }
  }
  // Still set only when the last permitted page named a successor; 16 pages that end the listing
  // succeed, a 17th is refused.
  if (pending) return std::unexpected(PersonalFailure::size_limit());
  // Sorting comes first because std::unique drops only neighbouring equals: b, a, b becomes a, b,
  // b and then a, b.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

PersonalTokenChecks::PersonalTokenChecks(terminal::personal_owner::CancelToken& cancel,
                                         const PersonalConnectionLease& lease,
                                         std::function<bool()> still_current) {
  checks.cancelled = &cancel.cancelled;
  // The fallback points into this very object, which is why copying is deleted: a copy would keep
  // pointing at the first object's flag.
  checks.connection_current = lease.current ? lease.current.get() : &never_current_;
  checks.still_current = std::move(still_current);
  // The registration is held as shared_ptr<void>, which still runs its real destructor, so
  // exchange can release it without knowing its type.
  checks.wake_on_cancel = [&cancel](std::function<void()> wake) -> std::shared_ptr<void> {
    return std::make_shared<terminal::personal_owner::CancelToken::Registration>(
        cancel.on_cancel(std::move(wake)));
  };
}

PersonalResult<Json> send_personal_ai_http_request(
    terminal::personal_owner::CancelToken& cancel, const PersonalConnectionLease& lease,
    const terminal_runbook_compensations::PersonalSendContext& context,
    const PersonalTimers& timers, PersonalHttpRequest request) {
  // The lambda holds the context by reference. That works because the send below blocks until the
  // exchange is over, with `owned` still in scope.
  const PersonalTokenChecks owned(cancel, lease, [&context] {
    return terminal_runbook_compensations::desktop_api_client_state(context);
  });
  return send_personal_ai_http_request(owned.checks, timers, std::move(request));
}

PersonalResult<std::vector<std::string>> list_personal_ai_models(
    terminal::personal_owner::CancelToken& cancel, const PersonalConnectionLease& lease,
    const shell::AppHandle& app, const terminal::personal_owner::PersonalSelection& selection,
    const PersonalTimers& timers, std::string first_url) {
  const PersonalTokenChecks owned(cancel, lease, [&app, &selection] {
    return terminal::personal_session::owned_session_from_state(app, selection);
  });
  // The key is passed by address, null when the lease has no secret, so the lease must stay alive
  // until the listing returns.
  PersonalListingInput input{lease.provider(), lease.secret ? &*lease.secret : nullptr,
                             std::move(first_url), lease.destination(),
                             app.state<desktop_api::DesktopApiClient>().http().settings()};
  return list_personal_ai_models(owned.checks, timers, input);
}

}  // namespace tessaline::personal_ai
