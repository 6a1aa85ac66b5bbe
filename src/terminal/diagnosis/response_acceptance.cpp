/*
 * Turns the answer in a response slot into a diagnosis bound to the reviewed request. The review
 * is first verified against the saved context, which yields the payload whose evidence the quotes
 * are located in. What the slot holds then decides how the candidate is obtained: a JSON body or a
 * finished stream is judged here, while a recorded outcome is accepted after its identity matches.
 * Every citation of the candidate is bound again, and the first that fails refuses the whole
 * answer.
 */
#include "src/terminal/diagnosis/response_acceptance.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "src/terminal/diagnosis/request_review.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::string_view kModeDiffers =
    "Diagnosis response mode differs from the reviewed request.";
constexpr std::string_view kAuthorityInvalid = "Diagnosis response identity or authority invalid.";
constexpr std::string_view kQuoteCoordinates = "Diagnosis quote coordinates changed.";

// An offset is a boundary unless it lands on a UTF-8 continuation byte, whose top bits are 10. In
// "aé", which takes three bytes, offsets 0, 1 and 3 pass and 2 does not. The end of the text
// counts as a boundary and is tested first, so no byte past the end is read.
bool on_character_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() ||
         (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Borrows the review and the payload, so it must not outlive either; accept_diagnosis_response
// holds both until its last citation is bound.
struct Rebinder {
  const RequestReview& review;
  const Payload& payload;

  // Keeps the order of the citations. An empty list gives an empty vector, and one failure
  // discards those already bound.
  Result<std::vector<terminal::BoundCitation>> bind_all(
      const std::vector<CandidateCitation>& citations) const {
    std::vector<terminal::BoundCitation> out;
    for (const CandidateCitation& citation : citations)
      out.push_back(TRY(bind_diagnosis_citation(review, payload, citation)));
    return out;
  }
};

// The recorded response was made for exactly this request.
Result<DiagnosisCandidate> take_recorded(const terminal::session::Binding& binding,
                                         const RequestReview& review,
                                         const PreparedWirePreview& wire,
                                         std::uint64_t ticket_generation, ResponseSlot& slot) {
  // candidate_from_slot has already ruled out a JSON body and a stream, so past this test the slot
  // holds a RecordedResponse.
  if (std::holds_alternative<ConsumedResponse>(slot)) {
    return fail("Original network response was already consumed.");
  }
  RecordedResponse recorded = std::move(std::get<RecordedResponse>(slot));
  // A response refused by a check below is spent as well: a second call with the same slot fails
  // as already consumed.
  slot = ConsumedResponse{};
  TRY(terminal::diagnosis_request::check_diagnosis_request_current(*recorded.diagnosis, binding));
  if (recorded.diagnosis->request_id != review.review_id) {
    return fail(std::string(terminal::diagnosis_request::kReviewIdentityChanged));
  }
  // The generation has to agree between the ticket, the record and the diagnosis request it holds.
  // A live record needs schema 2 and the live protocol, any other schema 1 and the plain protocol.
  // A failed outcome has no schema to compare; it passes this test and its failure is returned to
  // the caller.
  const bool same =
      terminal::session::same_binding(recorded.binding, binding) &&
      recorded.review_id == review.review_id &&
      recorded.diagnosis_generation == ticket_generation &&
      recorded.diagnosis_generation == recorded.diagnosis->generation &&
      recorded.payload_digest == review.payload_digest && recorded.model_id == wire.model_id &&
      recorded.stream == wire.stream &&
      (!recorded.outcome || recorded.outcome->schema_version == (recorded.live ? 2 : 1)) &&
      wire.protocol == (recorded.live ? kLiveDiagnosisProtocol : kDiagnosisProtocol);
  if (!same) return fail("Network response differs from the original reviewed request.");
  return std::move(recorded.outcome);
}

Result<DiagnosisCandidate> candidate_from_slot(const terminal::session::Binding& binding,
                                               const RequestReview& review,
                                               const PreparedWirePreview& wire, bool live,
                                               std::uint64_t ticket_generation,
                                               ResponseSlot& slot) {
  // The mode is compared with the reviewed wire preview before the body is judged. Unlike a
  // recorded response, a JSON body or a stream reader stays in the slot afterwards.
  if (auto* json = std::get_if<JsonResponseBody>(&slot)) {
    if (wire.stream) return fail(std::string(kModeDiffers));
    return check_completion_identity(live, wire.model_id, json->body.view(), review.payload.view());
  }
  if (auto* stream = std::get_if<StreamResponse>(&slot)) {
    if (!wire.stream) return fail(std::string(kModeDiffers));
    return finish_diagnosis_stream(*stream->reader, review.payload.view());
  }
  return take_recorded(binding, review, wire, ticket_generation, slot);
}

bool fits_protocol(const DiagnosisCandidate& candidate, bool live,
                   const PreparedWirePreview& wire) {
  // A live answer must carry the copy-only suggestions, where an empty list is enough, and no
  // proposal draft. Any other answer may carry a draft but no suggestions. Both model names must
  // equal the reviewed one, and a candidate that claims a verified upstream or permission to
  // dispatch is refused.
  return candidate.schema_version == (live ? 2 : 1) &&
         (live ? !candidate.proposal_draft && candidate.copy_only_suggestions.has_value()
               : !candidate.copy_only_suggestions.has_value()) &&
         candidate.requested_model == wire.model_id && candidate.reported_model == wire.model_id &&
         !candidate.upstream_verified && !candidate.dispatch_authorized;
}

}  // namespace

Result<terminal::BoundCitation> bind_diagnosis_citation(const RequestReview& review,
                                                        const Payload& payload,
                                                        const CandidateCitation& citation) {
  const RequestSource* source = nullptr;
  // Should two entries share a source id, the first one is used.
  for (const RequestSource& entry : review.source_map) {
    if (entry.source_id == citation.source_id) {
      source = &entry;
      break;
    }
  }
  if (source == nullptr) return fail("Diagnosis cited an unknown original source.");
  if (source->item_index >= payload.evidence.size()) return fail("Diagnosis source index invalid.");
  const std::string_view text = payload.evidence[source->item_index].text.view();
  const std::uint64_t start = citation.start;
  const std::uint64_t end = citation.end;
  // The range is proved non-empty and inside the text before substr, which throws if start lies
  // past the end. In the evidence "disk full", the quote "full" binds at start 5 and end 9, since
  // 9 - 5 is its length and the bytes match. At start 4 and end 8 the length still fits, but the
  // bytes read " ful" and the citation is refused.
  if (!(start < end) || end > text.size() || !on_character_boundary(text, start) ||
      !on_character_boundary(text, end) || end - start != citation.quote.size() ||
      text.substr(start, end - start) != citation.quote) {
    return fail(std::string(kQuoteCoordinates));
  }
  terminal::BoundCitation bound;
  bound.quote = citation.quote;
  // These offsets count bytes in the request's evidence text; the source map entry stored below
  // ties them to the saved context.
  bound.request_start_byte = start;
  bound.request_end_byte = end;
  bound.original = {review.context_id, *source};
  return bound;
}

Result<terminal::BoundDiagnosisCandidate> accept_diagnosis_response(
    const terminal::session::Binding& binding, const terminal::context::ContextPreview& context,
    const RequestReview& review, std::uint64_t ticket_generation, ResponseSlot& slot) {
  const Payload payload = TRY(verify_diagnosis_request_review(binding, context, review));
  const auto* wire = std::get_if<PreparedWirePreview>(&review.wire_request);
  if (wire == nullptr) return fail("Diagnosis request has no complete wire preview.");
  const bool live = TRY(parse_diagnosis_protocol(wire->protocol));
  const DiagnosisCandidate candidate =
      TRY(candidate_from_slot(binding, review, *wire, live, ticket_generation, slot));
  // Has to come before the live branch below, which dereferences copy_only_suggestions without
  // testing it.
  if (!fits_protocol(candidate, live, *wire)) return fail(std::string(kAuthorityInvalid));

  const Rebinder rebinder{review, payload};
  terminal::BoundDiagnosisCandidate bound;
  for (const CandidateFinding& finding : candidate.findings) {
    // Bound before the record is built: a failure returning from inside the
    // braced list would leave the members already built undestroyed.
    auto citations = TRY(rebinder.bind_all(finding.citations));
    bound.findings.push_back({finding.summary, std::move(citations)});
  }
  // Reached with a draft only when the answer is not live, since fits_protocol refuses a live one
  // that has a draft.
  if (candidate.proposal_draft) {
    auto citations = TRY(rebinder.bind_all(candidate.proposal_draft->citations));
    bound.proposal_draft =
        terminal::BoundDraft{candidate.proposal_draft->literal, candidate.proposal_draft->rationale,
                             std::move(citations)};
  }
  if (live) {
    std::vector<terminal::BoundCopySuggestion> suggestions;
    for (const CandidateSuggestion& suggestion : *candidate.copy_only_suggestions) {
      auto citations = TRY(rebinder.bind_all(suggestion.citations));
      suggestions.push_back(
          {suggestion.kind, suggestion.text, suggestion.rationale, std::move(citations)});
    }
    bound.copy_only_suggestions = std::move(suggestions);
    bound.render_contract = std::string("escaped_plain_text_copy_only_no_pty_no_proposal");
  }
  bound.schema_version = candidate.schema_version;
  bound.review_id = review.review_id;
  bound.context_id = review.context_id;
  bound.binding = binding;
  bound.source_content_digest = review.source_content_digest;
  bound.payload_digest = review.payload_digest;
  bound.destination = review.destination;
  bound.requested_model = candidate.requested_model;
  bound.reported_model = candidate.reported_model;
  bound.reported_provider = candidate.reported_provider;
  // Written as a literal rather than copied, as is dispatch_authorized below, so neither can be
  // true in an accepted diagnosis.
  bound.upstream_verified = false;
  // States the limit of a bound citation: the quote stands in the text that was sent, which proves
  // neither its place in the raw source nor the truth of the finding.
  bound.citation_basis = "unique_quote_in_request_projection_not_raw_offsets_or_fact_verification";
  bound.source_check_state = "not_rechecked";
  bound.proposal_state = live ? "copy_only_never_staged" : "draft_only_not_staged";
  bound.dispatch_authorized = false;
  return bound;
}

Result<SecretString> reverified_review_question(const terminal::session::Binding& binding,
                                                const terminal::context::ContextPreview& context,
                                                const RequestReview& review) {
  // The question is taken from the payload that verification returns, so a review that no longer
  // matches its context gives a failure instead of its text.
  const Payload payload = TRY(verify_diagnosis_request_review(binding, context, review));
  return payload.question;
}

}  // namespace tessaline::terminal_provider
