// Context graph records: the fact check of one graph context response
// (`read_graph_fact` over the facts as JSON values, with the projection
// order and the identifiers of accepted facts), and the two records a context names graph facts
// by: `GraphSelection` (a source of a context request) and `GraphCitation`
// (the citation of a compiled context item).
//
// The record readers check shape and types only (exactly the declared
// members in any order, or the array of them in declaration order); the
// context compiler applies the value rules.
//
// Plain data and stateless functions; safe from any thread.
#pragma once

#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::context_graph {

struct GraphSelection {
  std::string revision_id;
  std::string asset_id;

  friend bool operator==(const GraphSelection&, const GraphSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<GraphSelection>) {
  using records::field;
  return records::record<GraphSelection>("GraphSelection",
                                         field("revision_id", &GraphSelection::revision_id),
                                         field("asset_id", &GraphSelection::asset_id));
}

inline constexpr std::string_view kGraphCitationBasis = "accepted_immutable_target_revision";

struct GraphCitation {
  std::string revision_id;
  std::string asset_id;
  std::string source_digest;
  std::string projection_digest;
  std::vector<std::string> fact_ids;  // projection order
  std::string basis;

  friend bool operator==(const GraphCitation&, const GraphCitation&) = default;
};

constexpr auto describe_record(records::RecordTag<GraphCitation>) {
  using records::field;
  using C = GraphCitation;
  return records::record<C>(
      "GraphCitation", field("revision_id", &C::revision_id), field("asset_id", &C::asset_id),
      field("source_digest", &C::source_digest), field("projection_digest", &C::projection_digest),
      field("fact_ids", &C::fact_ids), field("basis", &C::basis));
}

inline Json to_json(const GraphSelection& selection) {
  return records::write_json(selection);
}
inline Json to_json(const GraphCitation& citation) {
  return records::write_json(citation);
}
std::string graph_selection_text(const GraphSelection& selection);
std::string graph_citation_text(const GraphCitation& citation);

// A citation that stands on one accepted, immutable target revision:
// revision_id a UUID (any of its forms), asset_id an identifier, both
// digests 64 lower-case hexadecimal digits, basis exactly
// kGraphCitationBasis, and 1 to 1,024 fact ids, each a UUID and each above
// the one before it in byte order.
bool accepted_target_revision_basis(const GraphCitation& citation);

// Checks the facts of one response in turn against every fact rule (the
// requested scope byte for byte, UUIDs, identifiers, vocabularies, bounds,
// the provenance), adding each passing fact's `fact_id` to `seen`; a
// `fact_id` already seen fails its fact. Stops at the first failing fact;
// true when all passed. Changes nothing but `seen`.
bool read_graph_fact(std::span<const Json> facts, const policy::Scope& scope,
                     std::set<std::string>& seen);

// The projection order of accepted facts: by `fact_id`, byte by byte, a
// prefix first.
void order_graph_facts(std::vector<Json>& facts);

// The `fact_id` text of each fact, in the facts' order. The facts are ones
// read_graph_fact accepted, so each carries a text fact_id; a fact that does
// not gives an empty text, which names no fact.
std::vector<std::string> graph_fact_ids(std::span<const Json> facts);

}  // namespace tessaline::terminal::context_graph
