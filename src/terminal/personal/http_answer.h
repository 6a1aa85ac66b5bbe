// The personal assistant's reader of a chat provider's answer: the
// response head judged before any body byte is read (the status classes,
// the JSON content type, the identity encoding, the 2 MiB exchange
// budget), the body held in one wiping buffer within what the budget
// leaves, and the answer text of the chat reply. The body may arrive in
// chunks split anywhere; the reader's verdict is the same however it is
// split.
//
// A reader belongs to one exchange and is used by the transfer that feeds
// it alone; it has no lock. The free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/canonical_text.h"
#include "common/json.h"
#include "src/http_client.h"
#include "src/terminal/personal/failure.h"

namespace tessaline::personal_ai {

inline constexpr std::uint64_t kPersonalExchangeBudget = 2'097'152;
inline constexpr std::size_t kPersonalAnswerLimit = 65'536;

// a + b, or the largest value where the sum would wrap: the budget's
// arithmetic, so that a huge length can only exhaust it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The member `name` of a reply object; nothing for a missing member or a
// value that is no object.
const Json* answer_member(const Json& object, std::string_view name);

// timed_out when the client names the failure a time-out (connect or
// whole-request limit, or the low-speed abort), offline otherwise.
PersonalFailure map_ai_transport_error(const http_client::Outcome& outcome);

// The response reader's result: the whole body as JSON and the bytes the
// exchange has spent of its budget.
struct PersonalExchangeValue {
  Json value;
  std::uint64_t spent = 0;
};

// The reader of one response, fed by the HTTP client (or a test) with the
// head and then the body chunks; `spent` is what the request itself cost
// of the budget.
class PersonalResponseReader final : public http_client::BodySink {
 public:
  explicit PersonalResponseReader(std::uint64_t spent) : spent_(spent) {}

  bool on_head(const http_client::ResponseHead& head) override;
  bool on_chunk(std::span<const std::uint8_t> chunk) override;
  // What the exchange ended with, given the client's outcome; the body is
  // wiped whatever it is.
  PersonalResult<PersonalExchangeValue> finish(const http_client::Outcome& outcome);

 private:
  std::optional<PersonalFailure> judge_head(const http_client::ResponseHead& head);

  std::uint64_t spent_;
  std::uint64_t head_estimate_ = 0;
  std::uint64_t body_limit_ = 0;
  std::optional<PersonalFailure> failure_;
  canonical_text::WipedText body_;
};

// The answer text of a chat reply (Anthropic's "content" blocks, or the one
// choice's message content of the others), control characters other than
// tab and line feed removed; no_usable_answer when none is left.
PersonalResult<std::string> parse_personal_chat_response(bool anthropic, const Json& value);

}  // namespace tessaline::personal_ai
