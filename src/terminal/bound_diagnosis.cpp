/*
 * Turns three kinds of record into JSON through the shared records::write_json, so no key or value
 * is chosen here.
 */
#include "src/terminal/bound_diagnosis.h"

namespace tessaline::terminal {

Json serialize_bound_citation(const BoundCitation& citation) {
  return records::write_json(citation);
}

Json serialize_bound_draft(const BoundDraft& draft) {
  return records::write_json(draft);
}

Json serialize_bound_diagnosis_candidate(const BoundDiagnosisCandidate& candidate) {
  return records::write_json(candidate);
}

}  // namespace tessaline::terminal
