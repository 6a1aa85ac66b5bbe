/*
 * Reads and writes three record types by handing each to the shared records code; nothing is
 * checked or changed here, so the rules of the format lie outside these functions.
 */
#include "src/terminal/context_summary.h"

#include "src/records/compact_text.h"

namespace tessaline::terminal::context_summary {

// What the record reader refuses comes back as its own error, unchanged.
Result<ProjectionRange> deserialize_projection_range(const Json& value) {
  return records::read_json_value<ProjectionRange>(value);
}

Json serialize_projection_range_to_value(const ProjectionRange& range) {
  return records::write_json(range);
}

// Answers finished text, where serialize_projection_range_to_value answers a Json value that can
// still be placed inside a larger object.
std::string serialize_projection_range_json(const ProjectionRange& range) {
  return records::write_compact_text(range);
}

Result<SummarySelection> deserialize_summary_selection(const Json& value) {
  return records::read_json_value<SummarySelection>(value);
}

Json serialize_summary_selection_to_value(const SummarySelection& selection) {
  return records::write_json(selection);
}

std::string serialize_summary_selection_json(const SummarySelection& selection) {
  return records::write_compact_text(selection);
}

Result<SummaryCitation> deserialize_summary_citation(const Json& value) {
  return records::read_json_value<SummaryCitation>(value);
}

Json serialize_summary_citation_to_value(const SummaryCitation& citation) {
  return records::write_json(citation);
}

std::string serialize_summary_citation_json(const SummaryCitation& citation) {
  return records::write_compact_text(citation);
}

}  // namespace tessaline::terminal::context_summary
