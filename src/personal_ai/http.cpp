/*
 * Sends personal chat requests and model listings to a provider over HTTP and turns the outcome
 * into a value or a PersonalFailure. A chat caller builds the body and URL, has
 * prepare_personal_request pack them with the headers and a size estimate, sends the result and
 * passes the returned JSON to parse_personal_chat_response. Sending and listing both go through
 * exchange, which polls the caller's checks while a ResponseReader takes in the response. One byte
 * budget covers request, head and body, and in a listing it runs on across the pages, as does the
 * deadline in PersonalTimers.
 */
#include "src/personal_ai/http.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/unicode_text.h"
#include "common/url.h"
#include "src/desktop_api.h"
#include "src/personal_ai/cli.h"
#include "src/terminal/personal_session.h"

namespace tessaline::personal_ai {
namespace {

using http_client::Outcome;
using http_client::ResponseHead;

// A total too large for the type sticks at the maximum and so fails the budget comparison, where a
// wrapped sum would look small and pass. The test subtracts from the maximum because a + b could
// itself wrap: with b = 10, an a above max - 10 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Only A to Z are folded, by adding 32 ('C' is 67, 'c' is 99), so the result does not depend on
// the locale and other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The first match wins when a header is repeated. The pointer refers into head.headers and is
// valid only as long as that is.
const http_client::Header* find_header(const ResponseHead& head, std::string_view name) {
  for (const auto& header : head.headers)
    if (same_name(header.name, name)) return &header;
  return nullptr;
}

// Printable ASCII or tab only, and the media type before any parameter
// exactly "application/json": another type, another letter case or a
// missing header is no answer this reader can use.
bool is_json_content_type(const ResponseHead& head) {
  const http_client::Header* type = find_header(head, "content-type");
  if (type == nullptr) return false;
  const std::string_view value = type->value.view();
  // The whole value is tested, parameters included, so a control byte after the ";" refuses the
  // answer too.
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); }))
    return false;
  // Without a ";" find gives npos and substr keeps the whole value. "application/json ;
  // charset=utf-8" is cut to "application/json " and matches once the space is trimmed.
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return media == "application/json";
}

// A compressed body is never decoded: the request asked for "identity".
bool is_identity_encoded(const ResponseHead& head) {
  // A missing header counts as identity. A present one must match byte for byte, so "gzip" and
  // "Identity" are both refused.
  const http_client::Header* encoding = find_header(head, "content-encoding");
  return encoding == nullptr || encoding->value.view() == "identity";
}

// Called only for a status outside 200 to 299. One without a case of its own, such as 302, 400 or
// 500, is reported as offline.
PersonalFailure status_failure(int status) {
  switch (status) {
    case 401:
    case 403:
      return PersonalFailure::credentials_rejected();
    case 404:
      return PersonalFailure::model_unavailable();
    case 408:
    case 504:
      return PersonalFailure::timed_out();
    case 429:
      return PersonalFailure::rate_limited();
    default:
      return PersonalFailure::offline();
  }
}

// The response reader: the head is judged before any body byte is read,
// and the body is held in one wiping buffer within what the exchange
// budget leaves after the request and the head.
class ResponseReader final : public http_client::BodySink {
 public:
  explicit ResponseReader(std::uint64_t spent) : spent_(spent) {}

  // Answers false exactly when a failure was recorded; finish reports that failure whatever
  // outcome the client gives.
  bool on_head(const ResponseHead& head) override {
    failure_ = judge_head(head);
    return !failure_;
  }

  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    // This test keeps body_.size() within body_limit_, so the subtraction does not wrap. With a
    // limit of 1000 and 900 bytes held, a chunk of 100 still fits, while one of 101 wipes the
    // buffer and ends the read.
    if (chunk.size() > body_limit_ - body_.size()) {
      body_.wipe();
      failure_ = PersonalFailure::size_limit();
      return false;
    }
    body_.put(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }

  // What the exchange ended with, given the client's outcome.
  PersonalResult<PersonalExchangeValue> finish(const Outcome& outcome) {
    // The reader's own refusal comes first, so that its specific reason is not replaced by the
    // outcome's timed-out or offline.
    if (failure_) {
      body_.wipe();
      return std::unexpected(*failure_);
    }
    if (outcome.kind == Outcome::Kind::unreachable) return std::unexpected(map_ai_transport_error(outcome));
    if (outcome.kind != Outcome::Kind::complete || !outcome.head) {
      body_.wipe();
      return std::unexpected(outcome.timed_out ? PersonalFailure::timed_out()
                                               : PersonalFailure::offline());
    }
    // Taken before the wipe, because the size is still needed for the running total.
    const std::uint64_t body_bytes = body_.size();
    // The last argument turns exceptions off, so malformed or empty text comes back as a discarded
    // value, tested below. The parsed value owns its strings, which lets the buffer be wiped at
    // once.
    Json value = Json::parse(body_.view(), nullptr, false);
    body_.wipe();
    if (value.is_discarded()) return std::unexpected(PersonalFailure::no_usable_answer());
    return PersonalExchangeValue{std::move(value), saturating_add(head_estimate_, body_bytes)};
  }

 private:
  std::optional<PersonalFailure> judge_head(const ResponseHead& head) {
    // The status is judged before the content type, so a 401 with an HTML page reports rejected
    // credentials and not an unusable answer.
    if (head.status < 200 || head.status > 299) return status_failure(head.status);
    if (!is_json_content_type(head) || !is_identity_encoded(head))
      return PersonalFailure::no_usable_answer();
    // The head is charged a flat 256 plus name, value and 4 for each header. With 316 spent and
    // the one header "content-type: application/json" (12 + 16 + 4 = 32) the estimate is 604, and
    // the body may use the budget less 604.
    std::uint64_t estimate = saturating_add(spent_, 256);
    for (const auto& header : head.headers)
      estimate = saturating_add(estimate, header.name.size() + header.value.size() + 4);
    // Refusing at the budget itself leaves at least one byte for the body, so the subtraction
    // below can neither wrap nor give zero.
    if (estimate > kPersonalExchangeBudget - 1) return PersonalFailure::size_limit();
    head_estimate_ = estimate;
    body_limit_ = kPersonalExchangeBudget - estimate;
    // A declared length that cannot fit is refused before the body is read. on_chunk still counts,
    // since the length may be absent.
    if (head.content_length && *head.content_length > body_limit_)
      return PersonalFailure::size_limit();
    return std::nullopt;
  }

  // Bytes charged before this response: its request and, in a listing, the earlier pages as well.
  std::uint64_t spent_;
  std::uint64_t head_estimate_ = 0;
  // Zero until judge_head sets it, so a non-empty chunk without an accepted head would be refused.
  std::uint64_t body_limit_ = 0;
  std::optional<PersonalFailure> failure_;
  canonical_text::WipedText body_;
};

// The checks of one poll, in their fixed order.
std::optional<PersonalFailure> poll_failure(const PersonalExchangeChecks& checks,
                                            const PersonalTimers& timers) {
  // A null pointer means that this check does not apply; the two tests that follow treat an unset
  // member the same way.
  const auto cancelled = [&] { return checks.cancelled && checks.cancelled->load(); };
  if (cancelled()) return PersonalFailure::request_cancelled();
  if (checks.connection_current && !checks.connection_current->load())
    return PersonalFailure::selection_changed();
  if (checks.still_current && !checks.still_current()) return PersonalFailure::selection_changed();
  // Reaching the deadline exactly already counts as timed out.
  if (timers.clock->steady_now() >= timers.deadline) return PersonalFailure::timed_out();
  // Asked again because a cancellation can arrive while the checks above run; without this it
  // would go unnoticed until the next poll.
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
  // The callback holds its own reference, so a late cancellation still finds a live Wakeup. The
  // registration sits in a local so that it lasts until this function returns.
  auto wakeup = std::make_shared<http_client::Wakeup>();
  std::shared_ptr<void> registration;
  if (checks.wake_on_cancel) registration = checks.wake_on_cancel([wakeup] { wakeup->wake(); });
  if (auto failure = poll_failure(checks, timers)) return std::unexpected(*failure);

  std::optional<PersonalFailure> check_failure;
  // The callback can answer only yes or no, so the reason is kept in check_failure for use after
  // the send.
  request.abandon = [&] {
    check_failure = poll_failure(checks, timers);
    return check_failure.has_value();
  };
  ResponseReader reader(spent);
  const Outcome outcome = client.send(request, reader, http_client::Recheck{timers.tick, wakeup});
  // The callback captures locals of this function by reference, while the request belongs to the
  // caller and outlives them, so it is cleared before returning.
  request.abandon = nullptr;
  // The reason found by the checks takes precedence over the transport's view: a cancelled request
  // is reported as cancelled, not as offline.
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
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The length is counted in bytes before encoding. Control characters are not tested here, since
// next_page_url form-encodes the cursor before it enters the URL.
bool is_page_cursor(const Json& id) {
  return id.is_string() && !id.get_ref<const std::string&>().empty() &&
         id.get_ref<const std::string&>().size() <= kPersonalModelIdLimit;
}

// "<destination>/models?after_id=<last id>", form-encoded.
PersonalResult<std::string> next_page_url(std::string_view destination, std::string_view last_id) {
  auto parsed = url::parse(std::string(destination) + "/models");
  if (!parsed) return std::unexpected(PersonalFailure::invalid_endpoint());
  // Encoding keeps the id a single value: "a&b" becomes "after_id=a%26b" and cannot add a
  // parameter of its own.
  const std::pair<std::string_view, std::string_view> pair{"after_id", last_id};
  const SecretString encoded = url::encode_form_body(std::span(&pair, 1));
  // A query already present is kept, so "v=1" becomes "v=1&after_id=..."; without one no "&" is
  // written.
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query += '&';
  query += encoded.view();
  parsed->query = std::move(query);
  return parsed->href();
}

// Removes C0 and C1 control characters but tab and line feed (carriage
// returns too), keeping every other byte as it is.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte too; left behind, it would be a lone continuation byte and make
        // the text invalid UTF-8.
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Gives null both for a missing name and for a value that is no object, so nested lookups need no
// type test first. The pointer refers into the object and must not outlive it.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool is_string_equal(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Joins the text blocks in order, without a separator. Blocks of another type are skipped, but a
// text block lacking a string refuses the whole answer. A message without text blocks gives an
// empty string, which parse_personal_chat_response then refuses.
PersonalResult<std::string> anthropic_text(const Json& value) {
  const Json* content = member(value, "content");
  if (!is_string_equal(member(value, "type"), "message") ||
      !is_string_equal(member(value, "role"), "assistant") || !content || !content->is_array())
    return std::unexpected(PersonalFailure::no_usable_answer());
  std::string text;
  for (const Json& block : *content) {
    if (!is_string_equal(member(block, "type"), "text")) continue;
    const Json* part = member(block, "text");
    if (!part || !part->is_string()) return std::unexpected(PersonalFailure::no_usable_answer());
    const std::string& piece = part->get_ref<const std::string&>();
    // Each piece is tested before it is appended, so text stays within the limit and the
    // subtraction cannot wrap.
    if (piece.size() > kPersonalAnswerLimit - text.size())
      return std::unexpected(PersonalFailure::size_limit());
    text += piece;
  }
  return text;
}

PersonalResult<std::string> completion_text(const Json& value) {
  const Json* choices = member(value, "choices");
  if (!choices || !choices->is_array() || choices->size() != 1)
    return std::unexpected(PersonalFailure::no_usable_answer());
  const Json* message = member(choices->front(), "message");
  const Json* role = message ? member(*message, "role") : nullptr;
  // A role that is missing or not a string is let through; only a different string, such as
  // "user", refuses the answer.
  if (role && role->is_string() && role->get_ref<const std::string&>() != "assistant")
    return std::unexpected(PersonalFailure::no_usable_answer());
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content || !content->is_string()) return std::unexpected(PersonalFailure::no_usable_answer());
  if (content->get_ref<const std::string&>().size() > kPersonalAnswerLimit)
    return std::unexpected(PersonalFailure::size_limit());
  return content->get_ref<const std::string&>();
}

// Overwrites the whole capacity and not just the current length, so bytes left by an earlier,
// longer value go too. A plain memset just before the text is dropped could be optimised away;
// OPENSSL_cleanse is not.
void wipe_text(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace

PersonalResult<std::shared_ptr<const http_client::Client>> build_personal_http_client(
    const http_client::Settings& reach) {
  // Starts from the defaults and takes only the two test fields from reach, so its timeouts and
  // proxy choice do not carry over.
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
  bool valid = true;
  // Used by both branches that send the instructions as a first system message; the Anthropic
  // branch puts them in a top-level "system" field instead.
  const auto put_messages = [&] {
    body.put(R"("messages":[{"role":"system","content":)");
    // append_string stands left of && so that it runs even after an earlier failure; the other
    // order would short-circuit and leave a gap in the JSON. It also has to supply the quotes, as
    // the literals around it have none.
    valid = append_string(body, kAssistantInstructions) && valid;
    body.put(R"(},{"role":"user","content":)");
    valid = append_string(body, user_content) && valid;
    body.put("}]");
  };
  body.put(R"({"model":)");
  valid = append_string(body, connection.configuration.model) && valid;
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
  // A string that append_string refused and a body over the budget get the same answer, and the
  // partial text is wiped first.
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

// The split must match the one in build_personal_chat_request, because each path expects its own
// body shape.
std::string personal_chat_url(const ResolvedPersonalConnection& connection) {
  return connection.destination + (connection.configuration.provider == Provider::anthropic
                                       ? "/messages"
                                       : "/chat/completions");
}

// Counts one body at most: body when set, otherwise body_view. A GET with a 40-byte URL and one
// header of 6 + 10 bytes comes to 256 + 40 + 20 = 316.
std::uint64_t estimate_request_size(const http_client::Request& request) {
  std::uint64_t total = 256;
  if (request.body) total = saturating_add(total, request.body->size());
  else if (request.body_view) total = saturating_add(total, request.body_view->size());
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
  for (const auto& header : headers) prepared.request.headers.emplace_back(header.name, header.value.view());
  if (body) {
    prepared.body = std::move(*body);
    // The buffer is the request's from here on; it never moves again.
    prepared.request.body_view = prepared.body.view();
  }
  // Comes last because the URL, headers and body view set above are all counted.
  prepared.size_estimate = estimate_request_size(prepared.request);
  return prepared;
}

PersonalFailure map_ai_transport_error(const http_client::Outcome& outcome) {
  return outcome.timed_out ? PersonalFailure::timed_out() : PersonalFailure::offline();
}

PersonalResult<std::string> parse_personal_chat_response(bool anthropic, const Json& value) {
  auto raw = anthropic ? anthropic_text(value) : completion_text(value);
  if (!raw) return raw;
  // Controls are removed before the blank test, so an answer made only of them counts as blank.
  // Trimming serves that test alone: the returned text keeps its outer white space.
  std::string text = without_controls(*raw);
  wipe_text(*raw);
  if (unicode_text::trim_whitespace(text).empty()) {
    wipe_text(text);
    return std::unexpected(PersonalFailure::no_usable_answer());
  }
  return text;
}

// Stores a pointer, so the clock must outlive the timers. The deadline is fixed here and not
// renewed for each request.
PersonalTimers PersonalTimers::starting_now(std::chrono::milliseconds limit, const Clock& clock) {
  return PersonalTimers{&clock, clock.steady_now() + limit, kPersonalRecheckTick};
}

PersonalResult<Json> send_personal_ai_http_request(const PersonalExchangeChecks& checks,
                                                   const PersonalTimers& timers,
                                                   PersonalHttpRequest request) {
  auto result = exchange(checks, timers, *request.client, request.request, request.size_estimate);
  // Done before the result is looked at, so the body is wiped on failure too.
  request.body.wipe();
  if (!result) return std::unexpected(result.error());
  return std::move(result->value);
}

PersonalResult<std::vector<std::string>> list_personal_ai_models(
    const PersonalExchangeChecks& checks, const PersonalTimers& timers,
    const PersonalListingInput& input) {
  // Comes before any set-up, so a call already cancelled or out of time reports that and not a
  // client or key problem.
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
    // The move above leaves the optional engaged; without this reset the loop would run again
    // after the last page.
    pending.reset();
    spent = saturating_add(spent, page.size_estimate);
    if (spent > kPersonalExchangeBudget - 1) return std::unexpected(PersonalFailure::size_limit());
    auto answer = exchange(checks, timers, **client, page.request, spent);
    if (!answer) return std::unexpected(answer.error());
    // Replaces the total, since the reader started from it. A request of 316, a head of 288 and a
    // body of 1000 leave 1604, to which the next page's request is added.
    spent = answer->spent;
    const Json* data = member(answer->value, "data");
    if (!data || !data->is_array()) return std::unexpected(PersonalFailure::no_usable_answer());
    for (const Json& model : *data) {
      const Json* id = member(model, "id");
      if (!id || !is_model_id(*id)) return std::unexpected(PersonalFailure::no_usable_answer());
      // Duplicates count towards this limit, as they are removed only after the last page.
      if (ids.size() == kPersonalModelIds) return std::unexpected(PersonalFailure::size_limit());
      ids.push_back(id->get<std::string>());
    }
    // Only the Anthropic listing is paged; a has_more that is missing or no boolean ends it like
    // false.
    const Json* has_more = member(answer->value, "has_more");
    if (input.provider == Provider::anthropic && has_more && has_more->is_boolean() &&
        has_more->get<bool>()) {
      const Json* last_id = member(answer->value, "last_id");
      if (!last_id || !is_page_cursor(*last_id))
        return std::unexpected(PersonalFailure::no_usable_answer());
      auto next = next_page_url(input.destination, last_id->get_ref<const std::string&>());
      if (!next) return std::unexpected(next.error());
      pending = std::move(*next);
    }
  }
  // A page still pending means the page limit was reached, and a cut-off list is refused rather
  // than returned as complete.
  if (pending) return std::unexpected(PersonalFailure::size_limit());
  // std::unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and
  // then a, b.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// checks holds raw pointers into cancel and lease, or to this object's own never_current_, so all
// of them must stay in place while the checks are in use.
PersonalTokenChecks::PersonalTokenChecks(terminal::personal_owner::CancelToken& cancel,
                                         const PersonalConnectionLease& lease,
                                         std::function<bool()> still_current) {
  checks.cancelled = &cancel.cancelled;
  // Without a flag in the lease a member stands in, because poll_failure would skip the check on a
  // null pointer.
  checks.connection_current = lease.current ? lease.current.get() : &never_current_;
  checks.still_current = std::move(still_current);
  checks.wake_on_cancel = [&cancel](std::function<void()> wake) -> std::shared_ptr<void> {
    return std::make_shared<terminal::personal_owner::CancelToken::Registration>(
        cancel.on_cancel(std::move(wake)));
  };
}

PersonalResult<Json> send_personal_ai_http_request(
    terminal::personal_owner::CancelToken& cancel, const PersonalConnectionLease& lease,
    const terminal_runbook_compensations::PersonalSendContext& context,
    const PersonalTimers& timers, PersonalHttpRequest request) {
  // The lambda borrows context, which is sound because owned lives only for this call.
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
  // The key is passed as a pointer into the lease, null when it holds no secret, so the lease must
  // outlive the listing.
  PersonalListingInput input{lease.provider(), lease.secret ? &*lease.secret : nullptr,
                             std::move(first_url), lease.destination(),
                             app.state<desktop_api::DesktopApiClient>().http().settings()};
  return list_personal_ai_models(owned.checks, timers, input);
}

}  // namespace tessaline::personal_ai
