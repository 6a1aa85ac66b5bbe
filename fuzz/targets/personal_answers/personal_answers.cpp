// Coverage-guided fuzz target of the personal assistant's reader of a chat
// provider's answer (PersonalResponseReader, parse_personal_chat_response).
// The first input byte: bit 0 picks Anthropic's answer form, bit 1 says the
// transfer failed after the head, the other bits seed one split of the
// body. The rest is a reply head written as text (a status line, "name:
// value" lines, an empty line; see fuzz/support/splits.h), then the body;
// a number on a line "spent: N" of the head is what the request cost.
//
// The body is fed whole, one byte at a time and in the seeded pieces: every
// feed must come to the same verdict and the same budget spent, and an
// accepted answer text is within its bound, not blank, and holds no
// control character but tab and line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode_text.h"
#include "fuzz/support/record_checks.h"
#include "fuzz/support/splits.h"
#include "src/terminal/personal/http_answer.h"

namespace {

using namespace tessaline;
using namespace tessaline::personal_ai;

struct Outcome {
  bool head_taken = false;
  bool stopped = false;
  std::string verdict;
  std::uint64_t spent = 0;
  std::string answer;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const PersonalFailure& failure) {
  return "failure " + std::string(failure.message());
}

Outcome read_split(const http_client::ResponseHead& head, std::uint64_t spent,
                   std::string_view body, bool anthropic, bool failed, std::uint32_t kind) {
  Outcome out;
  PersonalResponseReader reader(spent);
  out.head_taken = reader.on_head(head);
  if (out.head_taken) {
    for (std::string_view piece : fuzz::split_pieces(body, kind)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
      if (!reader.on_chunk({bytes, piece.size()})) {
        out.stopped = true;
        break;
      }
    }
  }
  http_client::Outcome outcome;
  outcome.head = head;
  outcome.kind = !out.head_taken || out.stopped ? http_client::Outcome::Kind::stopped_by_sink
                 : failed                       ? http_client::Outcome::Kind::body_read_failed
                                                : http_client::Outcome::Kind::complete;
  auto value = reader.finish(outcome);
  if (!value) {
    out.verdict = describe(value.error());
    return out;
  }
  out.verdict = "value " + fuzz::dump_text(value->value);
  out.spent = value->spent;
  fuzz::require(value->spent >= spent, "the answer adds to what the request spent");
  auto answer = parse_personal_chat_response(anthropic, value->value);
  if (!answer) {
    out.answer = describe(answer.error());
    return out;
  }
  fuzz::require(answer->size() <= kPersonalAnswerLimit, "the answer within its bound");
  fuzz::require(!unicode_text::trim_whitespace(*answer).empty(), "the answer is not blank");
  for (std::size_t i = 0; i < answer->size(); ++i) {
    const auto byte = static_cast<unsigned char>((*answer)[i]);
    fuzz::require(byte >= 0x20 || byte == '\t' || byte == '\n', "no C0 control in the answer");
    fuzz::require(byte != 0x7F, "no DEL in the answer");
    if (byte == 0xC2 && i + 1 < answer->size()) {
      const auto next = static_cast<unsigned char>((*answer)[i + 1]);
      fuzz::require(next < 0x80 || next > 0x9F, "no C1 control in the answer");
    }
  }
  out.answer = "text " + *answer;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  const fuzz::TextHead text_head = fuzz::read_text_head(input->text);
  http_client::ResponseHead head;
  head.status = text_head.status;
  std::uint64_t spent = 0;
  for (const auto& [name, value] : text_head.headers) {
    const bool number = !value.empty() && value.size() < 19 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (name == "spent" && number) {
      spent = std::stoull(value);
      continue;
    }
    head.headers.emplace_back(name, value);
    if (name == "content-length" && number) head.content_length = std::stoull(value);
  }
  const bool anthropic = (input->selector & 1) != 0;
  const bool failed = (input->selector & 2) != 0;
  std::optional<Outcome> first;
  for (const std::uint32_t kind : fuzz::split_kinds(input->selector >> 2)) {
    Outcome outcome = read_split(head, spent, text_head.body, anthropic, failed, kind);
    if (!first) {
      first = std::move(outcome);
    } else {
      fuzz::require(outcome == *first, "every split of the answer reads the same");
    }
  }
  return 0;
}
