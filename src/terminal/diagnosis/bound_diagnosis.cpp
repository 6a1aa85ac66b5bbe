/*
 * Turns bound diagnosis records into JSON, digest references and a checked list of citation
 * references. Both digests take the same path: the record is written as JSON, brought to canonical
 * form and hashed, so adding or renaming a written member changes the references too. The citation
 * list is built apart from that, field by field, and carries each quote only as a digest.
 */
#include "src/terminal/diagnosis/bound_diagnosis.h"

#include "common/crypto.h"
#include "src/records/canonical_json.h"

namespace tessaline::terminal {

Json serialize_bound_citation(const BoundCitation& citation) {
  return records::write_json(citation);
}

Json serialize_bound_draft(const BoundDraft& draft) {
  return records::write_json(draft);
}

namespace {

constexpr std::uint64_t kReferenceCanonicalBound = 65'536;

Result<std::string> reference_of(const Json& value) {
  // The bound applies to the canonical text, and a value over it gets no digest.
  auto canonical = TRY(terminal_identity::canonical_json_bounded(value, kReferenceCanonicalBound));
  return crypto::sha256_hex(canonical);
}

}  // namespace

Result<std::string> diagnosis_draft_digest(const BoundDraft& draft) {
  return reference_of(serialize_bound_draft(draft));
}

Result<std::string> diagnosis_candidate_digest(const BoundDiagnosisCandidate& candidate) {
  return reference_of(serialize_bound_diagnosis_candidate(candidate));
}

Json serialize_bound_diagnosis_candidate(const BoundDiagnosisCandidate& candidate) {
  return records::write_json(candidate);
}

Result<Json> citation_reference_projection(std::span<const BoundCitation> citations,
                                           std::string_view context_id) {
  Json out = Json::array();
  for (const auto& citation : citations) {
    const auto& original = citation.original;
    const auto& source = original.source;
    // The index counts from 0 and the name from 1: item_index 0 goes with "source:1" and 31, the
    // last allowed, with "source:32". Requiring start below end refuses an empty range and keeps
    // the later difference positive; a range from 10 to 15 needs a quote of 5 bytes.
    const bool valid =
        original.context_id == context_id && source.item_index <= 31 &&
        source.source_id == "source:" + std::to_string(source.item_index + 1) &&
        citation.request_start_byte < citation.request_end_byte &&
        citation.request_end_byte <= source.request_projection_bytes &&
        citation.request_end_byte - citation.request_start_byte == citation.quote.size();
    if (!valid) return fail(std::string(kCitationReferenceInvalid));
    Json entry = Json::object();
    entry["source_id"] = source.source_id;
    entry["item_index"] = source.item_index;
    entry["source_digest"] = source.source_digest;
    entry["saved_projection_digest"] = source.saved_projection_digest;
    entry["request_projection_digest"] = source.request_projection_digest;
    entry["request_projection_bytes"] = source.request_projection_bytes;
    entry["request_start_byte"] = citation.request_start_byte;
    entry["request_end_byte"] = citation.request_end_byte;
    entry["quote_digest"] = crypto::sha256_hex(citation.quote);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessaline::terminal
