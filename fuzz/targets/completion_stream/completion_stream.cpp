// Coverage-guided fuzz target of the streamed diagnosis answer reader
// (open_completion_stream, parse_chat_completion_stream and the end of the
// stream). The first input byte: bit 0 picks the live protocol, the other
// bits seed the lengths of one split. The rest is the response body, then,
// after the first NUL byte when there is one, the evidence payload the
// answer is checked against (else the payload of the reader's tests).
//
// The body is read whole, one byte at a time and in the seeded pieces;
// every read must end alike: the same first refusal, or the same progress,
// response identity and routing, and the same verdict at the end. A
// refusal closes the stream.
#include "src/terminal_provider/records/completion_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/record_checks.h"
#include "fuzz/support/splits.h"

namespace {

using namespace tessaline;
using namespace tessaline::terminal_provider;

constexpr std::string_view kModel = "vendor/model-1";
constexpr std::string_view kTestPayload =
    R"({"question":"Why did the copy stop?","evidence":[{"source_id":"source:1",)"
    R"("text":"cp: error: disk full on /dev/sda1\nretrying in 5 s\n"}]})";

struct Outcome {
  std::string refusal;  // the first feed's failure; empty when every piece read
  StreamProgress progress;
  std::optional<std::string> response_id;
  std::optional<std::string> routing;
  std::string verdict;  // the end's sentence, or "accepted"
  std::optional<DiagnosisCandidate> candidate;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome read_split(bool live, std::string_view body, std::string_view payload, std::uint32_t kind) {
  Outcome out;
  auto stream = open_completion_stream(live, kModel);
  fuzz::require(stream.has_value(), "the test model opens a stream");
  for (std::string_view piece : fuzz::split_pieces(body, kind)) {
    auto fed = parse_chat_completion_stream(*stream, piece);
    if (!fed) {
      // Where the refusal falls differs by split; what was read before it
      // is no part of the verdict.
      out.refusal = fed.error().message;
      out.progress = StreamProgress{};
      fuzz::require(stream->closed(), "a refusal closes the stream");
      auto again = parse_chat_completion_stream(*stream, "data: [DONE]\n\n");
      fuzz::require(!again, "a closed stream reads nothing more");
      break;
    }
    out.progress = *fed;
    fuzz::require(fed->content_bytes <= kStreamContentLimit, "content within its bound");
    fuzz::require(fed->events <= kStreamEventCount, "events within their count");
  }
  out.response_id = stream->response_id();
  out.routing = stream->routing();
  auto finished = finish_diagnosis_stream(*stream, payload);
  fuzz::require(stream->closed(), "the end closes the stream");
  if (finished) {
    fuzz::require(out.refusal.empty(), "a refused stream accepts nothing");
    out.verdict = "accepted";
    out.candidate = std::move(*finished);
  } else {
    out.verdict = finished.error().message;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  const bool live = (input->selector & 1) != 0;
  std::string_view body = input->text;
  std::string_view payload = kTestPayload;
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    payload = body.substr(nul + 1);
    body = body.substr(0, nul);
  }
  std::optional<Outcome> first;
  for (const std::uint32_t kind : fuzz::split_kinds(input->selector >> 1)) {
    Outcome outcome = read_split(live, body, payload, kind);
    if (!first) {
      first = std::move(outcome);
    } else {
      fuzz::require(outcome == *first, "every split of the body reads the same");
    }
  }
  return 0;
}
