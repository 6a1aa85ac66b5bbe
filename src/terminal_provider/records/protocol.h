// The diagnosis protocol's answer side: the chat-completion records a
// provider answers with (a whole `Completion`, or `Chunk`s of a stream, both
// carrying the one `Delta` message record), the request payload it is
// checked against, the answer records of the two protocols ("Answer" for
// "varex-openai-diagnosis-1", "LiveAnswer" for
// "varex-openai-live-diagnosis-2") and the checks that turn an answer into a
// `DiagnosisCandidate`: every text bounded plain text, every citation a
// quote that occurs exactly once in the source it names.
//
// Readers are strict where the system's own records are concerned (the
// `Delta`, the answers, the payload refuse undeclared members) and tolerant
// where providers add what they like (`Completion`, `CompleteChoice`,
// `Chunk`, `Choice` skip undeclared members). Every reader also takes the
// positional array form; nesting deeper than 127 levels is refused by the
// JSON reader.
//
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kDiagnosisProtocol = "varex-openai-diagnosis-1";
inline constexpr std::string_view kLiveDiagnosisProtocol = "varex-openai-live-diagnosis-2";
inline constexpr std::string_view kCitationBasis =
    "unique_quote_in_local_payload_not_fact_verification";

// The assistant message of a completion and the delta of a streamed choice.
// Every member is optional (absent and null are none); an undeclared member
// makes the record unreadable.
struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<Json> refusal;
  std::optional<Json> tool_calls;
  std::optional<Json> function_call;
  std::optional<Json> reasoning;
  std::optional<Json> reasoning_details;
};
constexpr auto describe_record(records::RecordTag<Delta>) {
  using records::field;
  return records::record<Delta>(
      "Delta", field("role", &Delta::role), field("content", &Delta::content),
      field("refusal", &Delta::refusal), field("tool_calls", &Delta::tool_calls),
      field("function_call", &Delta::function_call), field("reasoning", &Delta::reasoning),
      field("reasoning_details", &Delta::reasoning_details));
}

struct CompleteChoice {
  std::uint64_t index = 0;
  Delta message;
  std::string finish_reason;  // null is refused
};
constexpr auto describe_record(records::RecordTag<CompleteChoice>) {
  using records::field;
  return records::record<CompleteChoice>("CompleteChoice", records::UnknownKeys::ignore,
                                         field("index", &CompleteChoice::index),
                                         field("message", &CompleteChoice::message),
                                         field("finish_reason", &CompleteChoice::finish_reason));
}

// A non-streamed chat completion.
struct Completion {
  std::string id;
  std::string object;
  std::string model;
  std::optional<std::string> provider;
  std::vector<CompleteChoice> choices;
  std::optional<Json> error;
};
constexpr auto describe_record(records::RecordTag<Completion>) {
  using records::field;
  return records::record<Completion>(
      "Completion", records::UnknownKeys::ignore, field("id", &Completion::id),
      field("object", &Completion::object), field("model", &Completion::model),
      field("provider", &Completion::provider), field("choices", &Completion::choices),
      field("error", &Completion::error));
}

struct Choice {
  std::uint64_t index = 0;
  Delta delta;
  std::optional<std::string> finish_reason;
};
constexpr auto describe_record(records::RecordTag<Choice>) {
  using records::field;
  return records::record<Choice>("Choice", records::UnknownKeys::ignore,
                                 field("index", &Choice::index), field("delta", &Choice::delta),
                                 field("finish_reason", &Choice::finish_reason));
}

// One event's data of a streamed completion.
struct Chunk {
  std::string id;
  std::string object;
  std::string model;
  std::optional<std::string> provider;
  std::vector<Choice> choices;
  std::optional<Json> error;
  std::optional<Json> usage;
};
constexpr auto describe_record(records::RecordTag<Chunk>) {
  using records::field;
  return records::record<Chunk>("Chunk", records::UnknownKeys::ignore, field("id", &Chunk::id),
                                field("object", &Chunk::object), field("model", &Chunk::model),
                                field("provider", &Chunk::provider),
                                field("choices", &Chunk::choices), field("error", &Chunk::error),
                                field("usage", &Chunk::usage));
}

// The request's user message: the question and the evidence sent. The
// texts are plaintext context and stay in wiping buffers.
struct Evidence {
  std::string source_id;
  SecretString text;
};
constexpr auto describe_record(records::RecordTag<Evidence>) {
  using records::field;
  return records::record<Evidence>("Evidence", field("source_id", &Evidence::source_id),
                                   field("text", &Evidence::text));
}

struct Payload {
  SecretString question;
  std::vector<Evidence> evidence;
};
constexpr auto describe_record(records::RecordTag<Payload>) {
  using records::field;
  return records::record<Payload>("Payload", field("question", &Payload::question),
                                  field("evidence", &Payload::evidence));
}

// The answer records of the two protocols.
struct Quote {
  std::string source_id;
  std::string quote;
};
constexpr auto describe_record(records::RecordTag<Quote>) {
  using records::field;
  return records::record<Quote>("Quote", field("source_id", &Quote::source_id),
                                field("quote", &Quote::quote));
}

struct Finding {
  std::string summary;
  std::vector<Quote> citations;
};
constexpr auto describe_record(records::RecordTag<Finding>) {
  using records::field;
  return records::record<Finding>("Finding", field("summary", &Finding::summary),
                                  field("citations", &Finding::citations));
}

struct Draft {
  std::string literal;
  std::string rationale;
  std::vector<Quote> citations;
};
constexpr auto describe_record(records::RecordTag<Draft>) {
  using records::field;
  return records::record<Draft>("Draft", field("literal", &Draft::literal),
                                field("rationale", &Draft::rationale),
                                field("citations", &Draft::citations));
}

// `proposal_draft` must be given; null is no draft.
struct Answer {
  std::uint8_t schema_version = 0;
  std::vector<Finding> findings;
  records::Nullable<Draft> proposal_draft;
};
constexpr auto describe_record(records::RecordTag<Answer>) {
  using records::field;
  return records::record<Answer>("Answer", field("schema_version", &Answer::schema_version),
                                 field("findings", &Answer::findings),
                                 field("proposal_draft", &Answer::proposal_draft));
}

struct Suggestion {
  std::string kind;
  std::string text;
  std::string rationale;
  std::vector<Quote> citations;
};
constexpr auto describe_record(records::RecordTag<Suggestion>) {
  using records::field;
  return records::record<Suggestion>(
      "Suggestion", field("kind", &Suggestion::kind), field("text", &Suggestion::text),
      field("rationale", &Suggestion::rationale), field("citations", &Suggestion::citations));
}

struct LiveAnswer {
  std::uint8_t schema_version = 0;
  std::vector<Finding> findings;
  std::vector<Suggestion> copy_only_suggestions;
};
constexpr auto describe_record(records::RecordTag<LiveAnswer>) {
  using records::field;
  return records::record<LiveAnswer>(
      "LiveAnswer", field("schema_version", &LiveAnswer::schema_version),
      field("findings", &LiveAnswer::findings),
      field("copy_only_suggestions", &LiveAnswer::copy_only_suggestions));
}

// A verified answer. Citations are bound to the byte range
// [start, end) their quote occupies in the cited source's text.
struct CandidateCitation {
  std::string source_id;
  std::string quote;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const CandidateCitation&, const CandidateCitation&) = default;
};

struct CandidateFinding {
  std::string summary;
  std::vector<CandidateCitation> citations;
  friend bool operator==(const CandidateFinding&, const CandidateFinding&) = default;
};

struct CandidateDraft {
  std::string literal;
  std::string rationale;
  std::vector<CandidateCitation> citations;
  friend bool operator==(const CandidateDraft&, const CandidateDraft&) = default;
};

struct CandidateSuggestion {
  std::string kind;
  std::string text;
  std::string rationale;
  std::vector<CandidateCitation> citations;
  friend bool operator==(const CandidateSuggestion&, const CandidateSuggestion&) = default;
};

struct DiagnosisCandidate {
  std::string requested_model;
  std::string reported_model;  // always the requested model
  std::optional<std::string> reported_provider;
  std::vector<CandidateFinding> findings;
  std::optional<CandidateDraft> proposal_draft;                           // protocol 1 only
  std::optional<std::vector<CandidateSuggestion>> copy_only_suggestions;  // live only
  std::string citation_basis{kCitationBasis};
  bool upstream_verified = false;
  bool dispatch_authorized = false;
  std::uint8_t schema_version = 1;
  friend bool operator==(const DiagnosisCandidate&, const DiagnosisCandidate&) = default;
};

// Not blank (one character that is not Unicode white space), at most `bound`
// bytes, and no control character but tab and line feed (C0, DEL, C1).
bool is_bounded_plain_text(std::string_view text, std::size_t bound);

// A model identifier a request may name: 1 to 128 bytes, an ASCII letter or
// digit first, then letters, digits, "-", ".", "/", ":" or "_".
bool is_valid_model_id(std::string_view model);

// The protocol named by its exact identifier: true for the live one, false
// for "varex-openai-diagnosis-1", "Unknown diagnosis protocol." otherwise.
[[nodiscard]] Result<bool> parse_diagnosis_protocol(std::string_view protocol);

// The payload rules of "varex-openai-diagnosis-1" (1 to 1,048,576 bytes; a
// `Payload`; a question not blank and at most 8,192 bytes; 1 to 32 sources
// named "source:1", "source:2", ... in order, none empty).
[[nodiscard]] Result<Payload> parse_local_ai_payload(std::string_view payload);
// The live protocol's: the rules above, then exactly one source of at most
// 32,768 bytes.
[[nodiscard]] Result<Payload> check_live_payload_source(std::string_view payload);

// Only role none or "assistant"; refusal, tool_calls and function_call none.
[[nodiscard]] Result<void> check_assistant_delta(const Delta& delta);

// The (source_id, quote) pairs already cited within one list.
using CitedPairs = std::vector<std::pair<std::string_view, std::string_view>>;

[[nodiscard]] Result<CandidateCitation> check_diagnosis_quote(const Payload& payload,
                                                              CitedPairs& cited,
                                                              const Quote& quote);
[[nodiscard]] Result<std::vector<CandidateCitation>> check_finding_citations(
    const Payload& payload, const std::vector<Quote>& citations);
[[nodiscard]] Result<CandidateFinding> check_diagnosis_finding(const Payload& payload,
                                                               const Finding& finding);
[[nodiscard]] Result<CandidateDraft> check_proposal_draft(const Payload& payload,
                                                          const Draft& draft);
[[nodiscard]] Result<CandidateSuggestion> check_copy_only_suggestion(const Payload& payload,
                                                                     const Suggestion& suggestion);

struct AnswerToVerify {
  bool live = false;
  std::string_view requested_model;
  std::optional<std::string_view> reported_provider;
  std::string_view content;  // the assistant's whole answer text
  std::string_view payload;  // the evidence payload the request sent
};

// The answer rules of the request's protocol; the live protocol's are
// `check_live_diagnosis_answer`.
[[nodiscard]] Result<DiagnosisCandidate> verify_structured_diagnosis(const AnswerToVerify& answer);
[[nodiscard]] Result<DiagnosisCandidate> check_live_diagnosis_answer(const AnswerToVerify& answer);

// A non-streamed answer: the body (at most 131,072 bytes) read as a
// `Completion`, its identity, its one assistant choice finished with
// "stop", then its content verified.
[[nodiscard]] Result<DiagnosisCandidate> check_completion_identity(bool live,
                                                                   std::string_view requested_model,
                                                                   std::string_view body,
                                                                   std::string_view payload);

}  // namespace tessaline::terminal_provider
