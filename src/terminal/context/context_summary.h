// Extractive summaries as context sources: `SummarySelection` asks for a
// summary of a range of a recording's output within a byte budget,
// optionally extending the summary of a saved context (a rolling summary);
// `SummaryCitation` says what a summary item holds: the recording citation
// of the range, the budget, the method, the digest and length of the whole
// projection and the `ProjectionRange`s of it that the summary kept (one,
// or a head and a tail with the omitted bytes between them).
//
// `previous_context_id` may be absent or null (none) and is left out when
// written. A selection's array form may stop after its fourth element; a
// citation's array form always gives all eight.
//
// The readers check shape and types only; the summariser and the
// saved-context validation apply the value rules.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"
#include "src/terminal/context/context_commands.h"

namespace tessaline::terminal::context_summary {

using context_commands::Citation;

inline constexpr std::string_view kSummaryMethod = "varex-extractive-head-tail-1";

// One kept byte range [start, end) of a projection.
struct ProjectionRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const ProjectionRange&, const ProjectionRange&) = default;
};

constexpr auto describe_record(records::RecordTag<ProjectionRange>) {
  using records::field;
  return records::record<ProjectionRange>("ProjectionRange",
                                          field("start", &ProjectionRange::start),
                                          field("end", &ProjectionRange::end));
}

struct SummarySelection {
  std::string recording_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t summary_bytes = 0;
  std::optional<std::string> previous_context_id;

  friend bool operator==(const SummarySelection&, const SummarySelection&) = default;
};

constexpr auto describe_record(records::RecordTag<SummarySelection>) {
  using records::field;
  using S = SummarySelection;
  return records::record<S>("SummarySelection", field("recording_id", &S::recording_id),
                            field("first_event", &S::first_event),
                            field("last_event", &S::last_event),
                            field("summary_bytes", &S::summary_bytes),
                            records::defaulted_with<records::NoneLeftOut<std::string>>(
                                "previous_context_id", &S::previous_context_id));
}

struct SummaryCitation {
  Citation recording;
  std::uint64_t summary_bytes = 0;
  std::optional<std::string> previous_context_id;
  std::string method;
  std::string source_projection_digest;
  std::uint64_t source_projection_bytes = 0;
  std::vector<ProjectionRange> retained_ranges;
  std::uint64_t omitted_bytes = 0;

  friend bool operator==(const SummaryCitation&, const SummaryCitation&) = default;
};

constexpr auto describe_record(records::RecordTag<SummaryCitation>) {
  using records::field;
  using C = SummaryCitation;
  return records::record<C>(
      "SummaryCitation", field("recording", &C::recording),
      field("summary_bytes", &C::summary_bytes),
      records::field_with<records::NoneLeftOut<std::string>>("previous_context_id",
                                                             &C::previous_context_id),
      field("method", &C::method), field("source_projection_digest", &C::source_projection_digest),
      field("source_projection_bytes", &C::source_projection_bytes),
      field("retained_ranges", &C::retained_ranges), field("omitted_bytes", &C::omitted_bytes));
}

Result<ProjectionRange> deserialize_projection_range(const Json& value);
Json serialize_projection_range_to_value(const ProjectionRange& range);
std::string serialize_projection_range_json(const ProjectionRange& range);

Result<SummarySelection> deserialize_summary_selection(const Json& value);
Json serialize_summary_selection_to_value(const SummarySelection& selection);
std::string serialize_summary_selection_json(const SummarySelection& selection);

Result<SummaryCitation> deserialize_summary_citation(const Json& value);
Json serialize_summary_citation_to_value(const SummaryCitation& citation);
std::string serialize_summary_citation_json(const SummaryCitation& citation);

// The marker that stands for the bytes a summary leaves out: a line feed,
// "[... ", the count in decimal, " derived UTF-8 bytes omitted ...]", a line
// feed.
std::string summary_marker(std::uint64_t omitted_bytes);

// Whether a summary text fits its citation: a valid selection, a range read
// without a snapshot, the method, the projection's digest form and length,
// the kept ranges (one, or a head and a tail around the omitted bytes), and
// either the digest of an unshortened summary or the marker at the head's
// end of a shortened one. Without the projection itself, a shortened summary
// is checked in its structure only.
bool verify_context_summary(const SummaryCitation& citation, std::string_view summary_text);

// The selection a summary citation answers.
SummarySelection summary_selection_of(const SummaryCitation& citation);

}  // namespace tessaline::terminal::context_summary
