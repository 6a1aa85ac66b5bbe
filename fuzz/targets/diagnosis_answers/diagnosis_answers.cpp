// Coverage-guided fuzz target of the diagnosis answer readers: the
// completion and answer records, the request payload's rules and the answer
// checks of both protocols. The first input byte picks the mode (its value
// modulo 4):
//   0  the text read as each answer-side record (on the text, value and
//      buffered paths, written and read back) and as a request payload;
//   1  an answer of "varex-openai-diagnosis-1": the assistant's content,
//      then, after the first NUL byte, the evidence payload (else the
//      payload of the readers' tests);
//   2  the same for the live protocol;
//   3  a whole non-streamed completion body (bit 2 of the first byte picks
//      the live protocol), with a payload after a NUL as in 1.
// In modes 1 and 2 the content is also sent the two ways a provider sends
// it, as a non-streamed completion and as a stream of two chunks, and both
// readers must come to the verdict the answer check gives on its own (the
// stream reader refuses empty content with a sentence of its own).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz/support/record_checks.h"
#include "src/terminal_provider/records/completion_stream.h"
#include "src/terminal_provider/records/protocol.h"

namespace {

using namespace tessaline;
using namespace tessaline::terminal_provider;

constexpr std::string_view kModel = "vendor/model-1";
// The non-streamed completion's body bound (check_completion_identity).
constexpr std::size_t kCompletionBodyBound = 131'072;
constexpr std::string_view kTestPayload =
    R"({"question":"Why did the copy stop?","evidence":[{"source_id":"source:1",)"
    R"("text":"cp: error: disk full on /dev/sda1\nretrying in 5 s\n"}]})";

bool same(const Result<DiagnosisCandidate>& a, const Result<DiagnosisCandidate>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message == b.error().message;
}

void read_records(const fuzz::Parsed& input) {
  fuzz::check_record<Delta>(input);
  fuzz::check_record<CompleteChoice>(input);
  fuzz::check_record<Completion>(input);
  fuzz::check_record<Choice>(input);
  fuzz::check_record<Chunk>(input);
  fuzz::check_record<Evidence>(input);
  fuzz::check_record<Payload>(input);
  fuzz::check_record<Quote>(input);
  fuzz::check_record<Finding>(input);
  fuzz::check_record<Draft>(input);
  fuzz::check_record<Answer>(input);
  fuzz::check_record<Suggestion>(input);
  fuzz::check_record<LiveAnswer>(input);
  auto local = parse_local_ai_payload(input.text);
  auto live = check_live_payload_source(input.text);
  if (live) fuzz::require(local.has_value(), "a live payload passes the local rules");
  if (local) {
    fuzz::require(records::read_json_text<Payload>(input.text).has_value(),
                  "an accepted payload reads as its record");
  }
  (void)parse_diagnosis_protocol(input.text);
}

std::string completion_of(std::string_view content) {
  const Json choice = {{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", content}}},
                       {"finish_reason", "stop"}};
  return Json{{"id", "gen-1"},
              {"object", "chat.completion"},
              {"model", kModel},
              {"choices", Json::array({choice})}}
      .dump();
}

std::string chunk_event(const Json& delta, const Json& finish) {
  Json choice = {{"index", 0}, {"delta", delta}};
  if (!finish.is_null()) choice["finish_reason"] = finish;
  return "data: " +
         Json{{"id", "gen-1"},
              {"object", "chat.completion.chunk"},
              {"model", kModel},
              {"choices", Json::array({choice})}}
             .dump() +
         "\n\n";
}

Result<DiagnosisCandidate> streamed(bool live, std::string_view content, std::string_view payload) {
  auto stream = open_completion_stream(live, kModel);
  fuzz::require(stream.has_value(), "the test model opens a stream");
  const std::string body = chunk_event({{"role", "assistant"}, {"content", content}}, nullptr) +
                           chunk_event({{"content", ""}}, "stop") + "data: [DONE]\n\n";
  if (auto fed = parse_chat_completion_stream(*stream, body); !fed) return fail(fed.error());
  return finish_diagnosis_stream(*stream, payload);
}

void read_answer(bool live, std::string_view content, std::string_view payload) {
  const AnswerToVerify answer{live, kModel, std::nullopt, content, payload};
  const auto direct =
      live ? check_live_diagnosis_answer(answer) : verify_structured_diagnosis(answer);
  fuzz::require(same(direct, verify_structured_diagnosis(answer)),
                "the protocol's own check is the one the readers call");
  // Content a provider can carry in a JSON string, within both readers'
  // bounds, reads the same through either.
  if (!is_valid_utf8(content) || content.size() > kStreamContentLimit) return;
  const std::string body = completion_of(content);
  if (body.size() <= kCompletionBodyBound) {
    fuzz::require(same(check_completion_identity(live, kModel, body, payload), direct),
                  "a completion carrying the answer gives its verdict");
  }
  // A stream without content has a refusal of its own ("AI stream ended
  // without a successful content completion.").
  if (!content.empty() && body.size() + 64 < kStreamLineLimit) {
    const auto through_stream = streamed(live, content, payload);
    if (!same(through_stream, direct))
      std::fprintf(stderr, "stream: %s\ndirect: %s\n",
                   through_stream ? "accepted" : through_stream.error().message.c_str(),
                   direct ? "accepted" : direct.error().message.c_str());
    fuzz::require(same(through_stream, direct), "a stream carrying the answer gives its verdict");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_input(data, size);
  if (!input) return 0;
  std::string_view text = input->text;
  std::string_view payload = kTestPayload;
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    payload = text.substr(nul + 1);
    text = text.substr(0, nul);
  }
  switch (input->selector % 4) {
    case 0:
      read_records(fuzz::parse_text(input->text));
      break;
    case 1:
      read_answer(false, text, payload);
      break;
    case 2:
      read_answer(true, text, payload);
      break;
    default: {
      const bool live = (input->selector & 4) != 0;
      const auto once = check_completion_identity(live, kModel, text, payload);
      fuzz::require(same(once, check_completion_identity(live, kModel, text, payload)),
                    "a completion reads the same twice");
      break;
    }
  }
  return 0;
}
