/*
 * Collects one service reply, plain JSON or an event stream, and reduces it to a single JSON value
 * or a failure sentence. The head decides the mode and may reject the reply; chunks are then
 * gathered under a size limit, and a stream is searched after each one so that reading can stop at
 * the first fitting message. The stored verdict links the steps: once set, later chunks are
 * refused, and finishing returns it in preference to anything else.
 */
#include "src/service_connections/reply_reader.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "src/desktop_api/origin_policy.h"

namespace tessaline::service_connections {
namespace {

constexpr std::string_view kEventStreamType = "text/event-stream";

// Header names ignore case, so "Content-Type" matches "content-type". Only ASCII letters are
// folded, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_event_stream(const http_client::ResponseHead& head) {
  const std::optional<std::string_view> type = first_header(head, "content-type");
  // A prefix test, so that parameters may follow, as in "text/event-stream; charset=utf-8".
  return type && desktop_api::is_visible_ascii_or_tab(*type) && type->starts_with(kEventStreamType);
}

std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string_view strip_leading_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\f' || text.front() == '\v')) {
    text.remove_prefix(1);
  }
  return text;
}

// The data of one event: its "data:" lines' values joined by line feeds.
SecretString event_data(std::string_view event) {
  SecretString joined;
  bool first = true;
  std::size_t start = 0;
  // With `<=`, text ending in a line feed gets one more pass over an empty line; `start` then
  // becomes size + 1 and the loop ends.
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    const std::string_view line = event.substr(start, end - start);
    if (line.size() > 4 && line.starts_with("data:")) {
      // A flag rather than a test for empty text, since an empty first value still counts: "data:"
      // followed by "data:x" gives a line feed and then "x".
      if (!first) joined.append("\n");
      joined.append(strip_leading_space(line.substr(5)));
      first = false;
    }
    start = end + 1;
  }
  return joined;
}

// Notifications carry no id and are passed over, so the search goes on to a later event. Any id
// other than null is accepted; it is not compared with the one that was sent.
bool is_message_with_id(const Json& value) {
  if (!value.is_object()) return false;
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || *version != "2.0") return false;
  auto id = value.find("id");
  return id != value.end() && !id->is_null();
}

}  // namespace

std::string service_status_sentence(int status) {
  return "Service authentication or access failed (HTTP " + std::to_string(status) +
         "). Check the credential's granted permissions.";
}

// The first match wins. The view points into `head` and must not outlive it.
std::optional<std::string_view> first_header(const http_client::ResponseHead& head,
                                             std::string_view name) {
  for (const http_client::Header& header : head.headers)
    if (same_name(header.name, name)) return header.value.view();
  return std::nullopt;
}

bool ServiceReplyReader::on_head(const http_client::ResponseHead& head) {
  if (head.status < 200 || head.status > 299) {
    // Returning false carries no reason, so the sentence is kept for finish() to hand out.
    verdict_ = fail(service_status_sentence(head.status));
    return false;
  }
  // Refuses an oversized reply before its body is read. The length may be absent, so on_chunk()
  // counts the real bytes as well.
  if (head.content_length && *head.content_length > kServiceReplyLimit) {
    verdict_ = fail(std::string(kServiceReplyTooLarge));
    return false;
  }
  event_stream_ = is_event_stream(head);
  return true;
}

bool ServiceReplyReader::on_chunk(std::span<const std::uint8_t> chunk) {
  if (verdict_) return false;
  // Tested before appending, so the buffer never grows past the limit; a reply of exactly the
  // limit is accepted.
  if (buffer_.size() + chunk.size() > kServiceReplyLimit) {
    verdict_ = fail(std::string(kServiceReplyTooLarge));
    return false;
  }
  buffer_.append({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
  if (event_stream_) {
    // The search covers the whole buffer because an event, or even one character, may be split
    // between chunks. Passing false leaves an unclosed last event for later.
    if (std::optional<Json> message = find_event_stream_message(buffer_.view(), false)) {
      verdict_ = std::move(*message);
      return false;
    }
  }
  return true;
}

Result<Json> ServiceReplyReader::finish(bool complete) {
  Result<Json> result = [&]() -> Result<Json> {
    // Comes before the completeness test: a message found early stops the reading, so a good
    // verdict can go with an incomplete transfer.
    if (verdict_) return std::move(*verdict_);
    if (!complete) return fail(std::string(kServiceReplyUnavailable));
    // The body has ended: an event it left unclosed counts now.
    if (event_stream_) {
      if (std::optional<Json> message = find_event_stream_message(buffer_.view(), true))
        return std::move(*message);
    }
    // Also reached by an event stream without a fitting message, whose text then gets a last try
    // as plain JSON.
    std::optional<Json> value = parse_json(buffer_.view());
    if (!value) return fail(std::string(kServiceReplyUnsupported));
    return std::move(*value);
  }();
  // The lambda brings all its returns to this point, so the gathered text is wiped on success and
  // on failure alike.
  buffer_.wipe();
  verdict_.reset();
  return result;
}

std::optional<Json> find_event_stream_message(std::string_view buffer, bool ended) {
  SecretString text;
  // The output is never longer than the input, so reserving its size avoids a regrowth while the
  // text is copied.
  text.reserve(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Drops a carriage return only in front of a line feed, so "\r\n\r\n" becomes the "\n\n" that
    // closes an event.
    if (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') continue;
    text.append(buffer.substr(i, 1));
  }
  const std::string_view stream = text.view();
  std::size_t start = 0;
  while (start <= stream.size()) {
    std::size_t end = stream.find("\n\n", start);
    if (end == std::string_view::npos) {
      // The last piece, which no blank line has closed yet.
      if (!ended) return std::nullopt;
      end = stream.size();
    }
    const std::string_view event = stream.substr(start, end - start);
    // An event that is not UTF-8, not JSON or not a fitting message is skipped without failing the
    // reply.
    if (is_valid_utf8(event)) {
      const SecretString data = event_data(event);
      if (std::optional<Json> value = parse_json(data.view()); value && is_message_with_id(*value))
        return value;
    }
    // Steps over both line feeds. For "a\n\n" the event ends at 1 and `start` becomes 3, the size,
    // which leaves one empty last piece.
    start = end + 2;
  }
  return std::nullopt;
}

}  // namespace tessaline::service_connections
