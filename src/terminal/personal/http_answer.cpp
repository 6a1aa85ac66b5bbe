/*
 * Turns a provider's HTTP response into JSON, and that JSON into plain answer text. The reader is
 * driven in order: on_head judges the head and fixes the body limit, on_chunk gathers bytes within
 * that limit, and finish parses them. A refusal in either of the first two is kept in failure_,
 * which finish reports ahead of the client's outcome. The text step then reads one of two reply
 * shapes, strips control characters and refuses a blank result.
 */
#include "src/terminal/personal/http_answer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/unicode_text.h"

namespace tessaline::personal_ai {
namespace {

using http_client::Outcome;
using http_client::ResponseHead;

// Folds only A to Z, so the result does not depend on the locale; names of different lengths never
// match.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The first match wins when a header is repeated. The pointer leads into `head` and is valid only
// as long as it is.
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
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); }))
    return false;
  // Without a ';' the whole value is taken. "application/json ; charset=utf-8" is cut to
  // "application/json " here, and the loops below drop the trailing space.
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return media == "application/json";
}

// A compressed body is never decoded: the request asked for "identity".
bool is_identity_encoded(const ResponseHead& head) {
  // A missing header counts as identity; a present one must match exactly, so even "Identity" is
  // refused.
  const http_client::Header* encoding = find_header(head, "content-encoding");
  return encoding == nullptr || encoding->value.view() == "identity";
}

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
    // Everything not listed lands here, redirects and server errors alike: 302 and 500 both read
    // as offline.
    default:
      return PersonalFailure::offline();
  }
}

// Removes C0 and C1 control characters but tab and line feed (carriage
// returns too), keeping every other byte as it is.
std::string without_controls(std::string_view text) {
  std::string out;
  // The output is never longer than the input, so this one reservation means push_back never
  // reallocates and leaves no earlier copy of the text behind.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. U+0085 (C2 85) loses both bytes,
    // while U+00A9 (C2 A9) is kept because A9 lies past the range.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_string_equal(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

PersonalResult<std::string> anthropic_text(const Json& value) {
  const Json* content = answer_member(value, "content");
  if (!is_string_equal(answer_member(value, "type"), "message") ||
      !is_string_equal(answer_member(value, "role"), "assistant") || !content ||
      !content->is_array())
    return std::unexpected(PersonalFailure::no_usable_answer());
  std::string text;
  for (const Json& block : *content) {
    // Blocks of another type are skipped, but a text block without a string "text" fails the whole
    // answer rather than giving a partial one.
    if (!is_string_equal(answer_member(block, "type"), "text")) continue;
    const Json* part = answer_member(block, "text");
    if (!part || !part->is_string()) return std::unexpected(PersonalFailure::no_usable_answer());
    const std::string& piece = part->get_ref<const std::string&>();
    // The subtraction cannot wrap, because text never grows past the limit. With 65,000 bytes
    // held, a piece of 536 still fits and one of 537 is refused.
    if (piece.size() > kPersonalAnswerLimit - text.size())
      return std::unexpected(PersonalFailure::size_limit());
    text += piece;
  }
  return text;
}

PersonalResult<std::string> completion_text(const Json& value) {
  const Json* choices = answer_member(value, "choices");
  // The size test also guards front() below, which must not be called on an empty array.
  if (!choices || !choices->is_array() || choices->size() != 1)
    return std::unexpected(PersonalFailure::no_usable_answer());
  const Json* message = answer_member(choices->front(), "message");
  const Json* role = message ? answer_member(*message, "role") : nullptr;
  // The role is optional: a missing or non-string one is let through, and only a string naming
  // someone other than the assistant is refused.
  if (role && role->is_string() && role->get_ref<const std::string&>() != "assistant")
    return std::unexpected(PersonalFailure::no_usable_answer());
  const Json* content = message ? answer_member(*message, "content") : nullptr;
  if (!content || !content->is_string())
    return std::unexpected(PersonalFailure::no_usable_answer());
  if (content->get_ref<const std::string&>().size() > kPersonalAnswerLimit)
    return std::unexpected(PersonalFailure::size_limit());
  return content->get_ref<const std::string&>();
}

void wipe_text(std::string& text) {
  // OPENSSL_cleanse is used because a plain memset before a buffer is dropped may be optimised
  // away.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b, which cannot wrap, instead of testing a sum that already has.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

const Json* answer_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

PersonalFailure map_ai_transport_error(const http_client::Outcome& outcome) {
  return outcome.timed_out ? PersonalFailure::timed_out() : PersonalFailure::offline();
}

PersonalResult<std::string> parse_personal_chat_response(bool anthropic, const Json& value) {
  auto raw = anthropic ? anthropic_text(value) : completion_text(value);
  if (!raw) return raw;
  // Controls go before the blank test, so a reply made only of them counts as empty. The size
  // limit was applied earlier, to the raw bytes.
  std::string text = without_controls(*raw);
  wipe_text(*raw);
  // Trimming serves this test only; the returned text keeps its surrounding whitespace.
  if (unicode_text::trim_whitespace(text).empty()) {
    wipe_text(text);
    return std::unexpected(PersonalFailure::no_usable_answer());
  }
  return text;
}

bool PersonalResponseReader::on_head(const ResponseHead& head) {
  failure_ = judge_head(head);
  return !failure_;
}

bool PersonalResponseReader::on_chunk(std::span<const std::uint8_t> chunk) {
  // body_ never exceeds body_limit_, so the difference cannot wrap. Until a head is accepted the
  // limit is 0 and any non-empty chunk is refused.
  if (chunk.size() > body_limit_ - body_.size()) {
    body_.wipe();
    failure_ = PersonalFailure::size_limit();
    return false;
  }
  body_.put(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  return true;
}

PersonalResult<PersonalExchangeValue> PersonalResponseReader::finish(const Outcome& outcome) {
  if (failure_) {
    body_.wipe();
    return std::unexpected(*failure_);
  }
  if (outcome.kind == Outcome::Kind::unreachable)
    return std::unexpected(map_ai_transport_error(outcome));
  if (outcome.kind != Outcome::Kind::complete || !outcome.head) {
    body_.wipe();
    return std::unexpected(outcome.timed_out ? PersonalFailure::timed_out()
                                             : PersonalFailure::offline());
  }
  // Taken before the wipe, since the size is needed for the spent total.
  const std::uint64_t body_bytes = body_.size();
  // With exceptions turned off, malformed JSON gives a discarded value; an empty body does too.
  Json value = Json::parse(body_.view(), nullptr, false);
  body_.wipe();
  if (value.is_discarded()) return std::unexpected(PersonalFailure::no_usable_answer());
  return PersonalExchangeValue{std::move(value), saturating_add(head_estimate_, body_bytes)};
}

std::optional<PersonalFailure> PersonalResponseReader::judge_head(const ResponseHead& head) {
  if (head.status < 200 || head.status > 299) return status_failure(head.status);
  if (!is_json_content_type(head) || !is_identity_encoded(head))
    return PersonalFailure::no_usable_answer();
  // With spent_ at 1000 and the single header "content-type: application/json", the estimate is
  // 1000 + 256 + (12 + 16 + 4) = 1288, leaving 2,095,864 bytes for the body.
  std::uint64_t estimate = saturating_add(spent_, 256);
  for (const auto& header : head.headers)
    estimate = saturating_add(estimate, header.name.size() + header.value.size() + 4);
  // Stopping one short of the budget leaves room for at least one body byte and keeps the
  // subtraction below from wrapping.
  if (estimate > kPersonalExchangeBudget - 1) return PersonalFailure::size_limit();
  head_estimate_ = estimate;
  body_limit_ = kPersonalExchangeBudget - estimate;
  // A declared length that cannot fit is refused before any body arrives; without one, on_chunk
  // enforces the same limit.
  if (head.content_length && *head.content_length > body_limit_)
    return PersonalFailure::size_limit();
  return std::nullopt;
}

}  // namespace tessaline::personal_ai
