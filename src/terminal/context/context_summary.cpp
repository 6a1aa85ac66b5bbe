/*
 * Checks a summary's text against the citation that came with it, and turns selections, ranges and
 * citations into JSON and back. verify_context_summary rebuilds the selection from the citation
 * and tests its limits, then the projection's length and digest form, then the kept ranges, and
 * last the text itself. The order matters, because the ranges serve as offsets into the text once
 * they are known to fit. Nothing is kept between calls.
 */
#include "src/terminal/context/context_summary.h"

#include "common/crypto.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/records/compact_text.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_summary {

namespace {

constexpr std::uint64_t kLeastSummaryBytes = 256;
constexpr std::uint64_t kMostSummaryBytes = 65'536;
constexpr std::uint64_t kMostRangeSpan = 100'000;
constexpr std::uint64_t kMostProjectionBytes = 1'048'576;

// The order of the two events is tested before they are subtracted, since the unsigned difference
// would otherwise wrap. Both ends are inclusive, so events 1 to 100,001 still pass.
bool selection_valid(const SummarySelection& s) {
  return uuid::is_uuid(s.recording_id) && s.first_event >= 1 && s.last_event >= s.first_event &&
         s.last_event - s.first_event <= kMostRangeSpan && s.summary_bytes >= kLeastSummaryBytes &&
         s.summary_bytes <= kMostSummaryBytes &&
         (!s.previous_context_id || policy::is_hex_digest_64(*s.previous_context_id));
}

// One range has to cover the whole projection; two must leave at least one byte between them and
// end with it. For 1,000 source bytes, [0, 400) and [900, 1000) keep 500, so only an omitted count
// of 500 fits. The caller has already bounded source_bytes and omitted, so the sum cannot
// overflow.
bool ranges_fit(const std::vector<ProjectionRange>& ranges, std::uint64_t source_bytes,
                std::uint64_t omitted) {
  if (ranges.empty() || ranges.size() > 2) return false;
  const ProjectionRange& first = ranges.front();
  if (first.start != 0 || first.end <= first.start || first.end > source_bytes) return false;
  std::uint64_t kept = first.end - first.start;
  if (ranges.size() == 2) {
    const ProjectionRange& second = ranges[1];
    if (second.start <= first.end || second.end <= second.start || second.end > source_bytes)
      return false;
    kept += second.end - second.start;
  }
  return ranges.back().end == source_bytes && omitted + kept == source_bytes;
}

}  // namespace

std::string summary_marker(std::uint64_t omitted_bytes) {
  return "\n[... " + std::to_string(omitted_bytes) + " derived UTF-8 bytes omitted ...]\n";
}

bool verify_context_summary(const SummaryCitation& citation, std::string_view summary_text) {
  if (!selection_valid(summary_selection_of(citation))) return false;
  if (citation.recording.snapshot || !citation.recording.inferred_boundary) return false;
  const std::uint64_t source_bytes = citation.source_projection_bytes;
  if (citation.method != kSummaryMethod ||
      !policy::is_hex_digest_64(citation.source_projection_digest) || source_bytes < 1 ||
      source_bytes > kMostProjectionBytes)
    return false;
  const std::uint64_t omitted = citation.omitted_bytes;
  // The byte budget covers the whole text, marker included.
  if (omitted > source_bytes || summary_text.size() > citation.summary_bytes) return false;
  const auto& ranges = citation.retained_ranges;
  if (!ranges_fit(ranges, source_bytes, omitted)) return false;
  if (omitted == 0) {
    return ranges.size() == 1 && summary_text.size() == source_bytes &&
           crypto::sha256_hex(summary_text) == citation.source_projection_digest;
  }
  if (ranges.size() != 2) return false;
  const std::string marker = summary_marker(omitted);
  // The first range starts at 0, so its end is also its length. With 400 and 100 bytes kept and
  // 500 omitted, the marker has 43 bytes and the text must have 543. This exact length keeps the
  // offsets below inside the text.
  const std::uint64_t head = ranges[0].end;
  const std::uint64_t tail = ranges[1].end - ranges[1].start;
  if (summary_text.size() != head + marker.size() + tail) return false;
  // Head and tail are tested apart, so a cut through a multi-byte character fails on its own side.
  return summary_text.substr(head, marker.size()) == marker &&
         is_valid_utf8(summary_text.substr(0, head)) &&
         is_valid_utf8(summary_text.substr(head + marker.size()));
}

// The values are given by position: the event numbers and the budget share one type, so a swap
// would still compile.
SummarySelection summary_selection_of(const SummaryCitation& citation) {
  return SummarySelection{citation.recording.recording_id, citation.recording.first_event,
                          citation.recording.last_event, citation.summary_bytes,
                          citation.previous_context_id};
}

Result<ProjectionRange> deserialize_projection_range(const Json& value) {
  return records::read_json_value<ProjectionRange>(value);
}

Json serialize_projection_range_to_value(const ProjectionRange& range) {
  return records::write_json(range);
}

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
