// Accepting a diagnosis response against the reviewed request: the answer
// is judged, then tied to the same review, diagnosis request, payload,
// model and response mode, with every citation located again in the
// request's sources, before it becomes a `BoundDiagnosisCandidate`.
//
// A recorded response is single-use: the slot is emptied before it is
// examined. Synchronous and lock-free; the callers run it on their tasks.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/bound_diagnosis.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/completion_stream.h"
#include "src/terminal_provider/records/protocol.h"
#include "src/terminal_provider/records/request_review_record.h"

namespace tessaline::terminal_provider {

// An answer already read and judged, with the identity of the request it
// answered.
struct RecordedResponse {
  terminal::session::Binding binding;  // with its account generation
  std::string review_id;
  std::uint64_t diagnosis_generation = 0;
  std::string model_id;
  std::string payload_digest;
  terminal::diagnosis_request::DiagnosisRequestHandle diagnosis;
  bool stream = false;
  bool live = false;
  Result<DiagnosisCandidate> outcome;
};

struct JsonResponseBody {
  SecretString body;
};
struct StreamResponse {
  CompletionStream* reader = nullptr;  // not owned
};
struct ConsumedResponse {};

using ResponseSlot =
    std::variant<JsonResponseBody, StreamResponse, RecordedResponse, ConsumedResponse>;

// One citation located again in the reviewed request: the source map entry
// of its source id, that entry's evidence text in the verified payload, and
// the quote at exactly its offsets there. The acceptance below rebinds every
// citation of a response with it.
[[nodiscard]] Result<terminal::BoundCitation> bind_diagnosis_citation(
    const RequestReview& review, const Payload& payload, const CandidateCitation& citation);

// The accepted diagnosis of the reviewed request, `runtime_generation` and
// `source_check_state` left for the caller.
[[nodiscard]] Result<terminal::BoundDiagnosisCandidate> accept_diagnosis_response(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context,
    const RequestReview& review, std::uint64_t ticket_generation, ResponseSlot& slot);

// The question of the re-verified payload.
[[nodiscard]] Result<SecretString> reverified_review_question(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context,
    const RequestReview& review);

}  // namespace tessaline::terminal_provider
