/*
 * Moves document selections and citations between JSON and typed records: reading returns a Result
 * that may hold an error, while writing gives a Json value or compact text. The functions hand
 * straight on to the generic record code; the members are declared by describe_record in the
 * header.
 */
#include "src/terminal/context/context_documents.h"

#include "src/records/compact_text.h"

namespace tessaline::terminal::context_documents {

Result<DocumentSelection> deserialize_document_selection(const Json& value) {
  return records::read_json_value<DocumentSelection>(value);
}

Json serialize_document_selection_to_value(const DocumentSelection& selection) {
  return records::write_json(selection);
}

std::string serialize_document_selection_json(const DocumentSelection& selection) {
  return records::write_compact_text(selection);
}

Result<DocumentCitation> deserialize_document_citation(const Json& value) {
  return records::read_json_value<DocumentCitation>(value);
}

Json serialize_document_citation_to_value(const DocumentCitation& citation) {
  return records::write_json(citation);
}

std::string serialize_document_citation_json(const DocumentCitation& citation) {
  return records::write_compact_text(citation);
}

}  // namespace tessaline::terminal::context_documents
