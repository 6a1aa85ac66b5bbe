// The bound diagnosis records: an AI diagnosis answer tied to its review,
// its compiled context, its session binding and the exact request bytes
// each citation quotes. Only written (by the request-ownership code and the
// copy-only acknowledgement); the writers emit the members in declaration
// order, absent optionals as null except the two candidate members that are
// left out when absent.
//
// Plain data and stateless writers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/records.h"

namespace tessaline::terminal {

// Written flat: context_id, then the request source's own members.
struct BoundRequestSource {
  std::string context_id;
  terminal_provider::RequestSource source;

  friend bool operator==(const BoundRequestSource&, const BoundRequestSource&) = default;
};

struct BoundCitation {
  std::string quote;
  records::Usize request_start_byte = 0;
  records::Usize request_end_byte = 0;
  BoundRequestSource original;

  friend bool operator==(const BoundCitation&, const BoundCitation&) = default;
};

struct BoundFinding {
  std::string summary;
  std::vector<BoundCitation> citations;
};

struct BoundDraft {
  std::string literal;
  std::string rationale;
  std::vector<BoundCitation> citations;
};

struct BoundCopySuggestion {
  std::string kind;
  std::string text;
  std::string rationale;
  std::vector<BoundCitation> citations;
};

struct BoundDiagnosisCandidate {
  std::uint8_t schema_version = 0;
  std::string review_id;
  std::uint64_t runtime_generation = 0;
  std::string context_id;
  session::Binding binding;
  std::string source_content_digest;
  std::string payload_digest;
  terminal_provider::SelectedProfile destination;
  std::string requested_model;
  std::string reported_model;
  std::optional<std::string> reported_provider;
  bool upstream_verified = false;
  std::vector<BoundFinding> findings;
  std::optional<BoundDraft> proposal_draft;
  records::LeftOut<std::vector<BoundCopySuggestion>> copy_only_suggestions;
  records::LeftOut<std::string> render_contract;
  std::string citation_basis;
  std::string source_check_state;
  std::string proposal_state;
  bool dispatch_authorized = false;
};

Json serialize_bound_citation(const BoundCitation& citation);
Json serialize_bound_draft(const BoundDraft& draft);
Json serialize_bound_diagnosis_candidate(const BoundDiagnosisCandidate& candidate);

// The digest references of a draft and of a candidate: the SHA-256, in
// lower-case hexadecimal, of the canonical JSON (at most 65,536 bytes) of
// the record's value, so that member order never changes a reference. The
// canonical writer's sentence is answered unchanged.
Result<std::string> diagnosis_draft_digest(const BoundDraft& draft);
Result<std::string> diagnosis_candidate_digest(const BoundDiagnosisCandidate& candidate);

inline constexpr std::string_view kCitationReferenceInvalid =
    "Diagnosis citation reference invalid.";

// The nine-member citation references of a completed diagnosis, each
// checked against its context identifier; the first refused citation stops
// the walk and nothing is kept.
Result<Json> citation_reference_projection(std::span<const BoundCitation> citations,
                                           std::string_view context_id);

}  // namespace tessaline::terminal

namespace tessaline::records {

// Write-only: the flat object of a bound request source.
template <>
struct Codec<terminal::BoundRequestSource> {
  static std::string expecting() { return "struct BoundRequestSource"; }
  static Json write(const terminal::BoundRequestSource& value) {
    Json out = Json::object();
    out["context_id"] = value.context_id;
    Json source = write_json(value.source);
    for (auto& [key, member] : source.items()) out[key] = std::move(member);
    return out;
  }
};

}  // namespace tessaline::records

namespace tessaline::terminal {

constexpr auto describe_record(records::RecordTag<BoundCitation>) {
  using records::field;
  using C = BoundCitation;
  return records::record<C>("BoundCitation", field("quote", &C::quote),
                            field("request_start_byte", &C::request_start_byte),
                            field("request_end_byte", &C::request_end_byte),
                            field("original", &C::original));
}

constexpr auto describe_record(records::RecordTag<BoundFinding>) {
  using records::field;
  return records::record<BoundFinding>("BoundFinding", field("summary", &BoundFinding::summary),
                                       field("citations", &BoundFinding::citations));
}

constexpr auto describe_record(records::RecordTag<BoundDraft>) {
  using records::field;
  return records::record<BoundDraft>("BoundDraft", field("literal", &BoundDraft::literal),
                                     field("rationale", &BoundDraft::rationale),
                                     field("citations", &BoundDraft::citations));
}

constexpr auto describe_record(records::RecordTag<BoundCopySuggestion>) {
  using records::field;
  using S = BoundCopySuggestion;
  return records::record<S>("BoundCopySuggestion", field("kind", &S::kind), field("text", &S::text),
                            field("rationale", &S::rationale), field("citations", &S::citations));
}

constexpr auto describe_record(records::RecordTag<BoundDiagnosisCandidate>) {
  using records::defaulted, records::field;
  using C = BoundDiagnosisCandidate;
  return records::record<C>(
      "BoundDiagnosisCandidate", field("schema_version", &C::schema_version),
      field("review_id", &C::review_id), field("runtime_generation", &C::runtime_generation),
      field("context_id", &C::context_id), field("binding", &C::binding),
      field("source_content_digest", &C::source_content_digest),
      field("payload_digest", &C::payload_digest), field("destination", &C::destination),
      field("requested_model", &C::requested_model), field("reported_model", &C::reported_model),
      field("reported_provider", &C::reported_provider),
      field("upstream_verified", &C::upstream_verified), field("findings", &C::findings),
      field("proposal_draft", &C::proposal_draft),
      defaulted("copy_only_suggestions", &C::copy_only_suggestions),
      defaulted("render_contract", &C::render_contract),
      field("citation_basis", &C::citation_basis),
      field("source_check_state", &C::source_check_state),
      field("proposal_state", &C::proposal_state),
      field("dispatch_authorized", &C::dispatch_authorized));
}

}  // namespace tessaline::terminal
