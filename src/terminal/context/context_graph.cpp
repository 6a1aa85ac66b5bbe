/*
 * Decides whether graph facts, still held as raw JSON, may enter a context, and puts the accepted
 * ones in a fixed order. Each fact must first prove it has the exact member set, because the later
 * lookups throw on an absent member; then its values are checked one by one. The caller's `seen`
 * set carries fact ids from call to call, so a repeat is caught across responses too. Sorting
 * relies on facts that passed. The citation check stands apart and works on a typed record.
 */
#include "src/terminal/context/context_graph.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "common/identifier.h"
#include "common/uuid.h"
#include "src/records/compact_text.h"
#include "src/records/reader_helpers.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_graph {

namespace {

// Each of these must be present, even `supersedes_id`, which may be null but not left out. The
// array size doubles as the required member count in has_exactly.
constexpr std::array<std::string_view, 18> kFactMembers = {
    "schema_version", "tenant_id",   "workspace_id",
    "fact_id",        "plan_id",     "inventory_revision_id",
    "asset_id",       "predicate",   "value",
    "state",          "basis",       "provenance",
    "classification", "environment", "confidence_basis_points",
    "effective_at",   "accepted_by", "supersedes_id"};

constexpr std::array<std::string_view, 4> kProvenanceMembers = {"source_id", "content_digest",
                                                                "authority", "source_ids"};

// 2^53 - 1, the largest integer up to which a double holds every whole number exactly.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;

// An object with exactly these members (so nothing else beside them).
template <std::size_t N>
bool has_exactly(const Json& value, const std::array<std::string_view, N>& names) {
  // Equal counts plus every name found leave no room for an extra member, since the listed names
  // are distinct. An object with all 18 fact members and one more fails on size; one with 18
  // members but a misspelt name fails on contains.
  if (!value.is_object() || value.size() != N) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return value.contains(name); });
}

// Returns a pointer into `object`, not a copy, and null when the member is not a string. The
// member must exist, as at() throws otherwise, so has_exactly comes first.
const std::string* text(const Json& object, std::string_view name) {
  const Json& member = object.at(name);
  return member.is_string() ? &member.get_ref<const std::string&>() : nullptr;
}

// Accepts the null that text() gives for a non-string, so the two can be nested without a check
// between them.
bool is_identifier(const std::string* value) {
  return value != nullptr && is_terminal_identifier(*value);
}

bool is_uuid(const std::string* value) {
  return value != nullptr && uuid::is_uuid(*value);
}

bool one_of(const std::string* value, std::initializer_list<std::string_view> words) {
  return value != nullptr && std::ranges::find(words, std::string_view(*value)) != words.end();
}

// A JSON integer (no fraction, no exponent) within [0, max].
bool unsigned_at_most(const Json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  // Reached by integers stored as signed. The sign is tested before the cast, which would turn -1
  // into a huge number. A value such as 1.0 is a floating-point number and falls through to false.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

bool provenance_passes(const Json& provenance) {
  if (!has_exactly(provenance, kProvenanceMembers)) return false;
  if (!is_identifier(text(provenance, "source_id"))) return false;
  const std::string* digest = text(provenance, "content_digest");
  if (digest == nullptr || !policy::is_hex_digest_64(*digest)) return false;
  if (!one_of(text(provenance, "authority"),
              {"compiler", "inference", "observation", "operator_attested"}))
    return false;
  const Json& sources = provenance.at("source_ids");
  // An empty list passes, since all_of holds for no elements; the length is bounded before the
  // entries are walked.
  if (!sources.is_array() || sources.size() > 256) return false;
  return std::ranges::all_of(sources, [](const Json& source) {
    return source.is_string() && is_identifier(&source.get_ref<const std::string&>());
  });
}

bool fact_passes(const Json& fact, const policy::Scope& scope) {
  if (!has_exactly(fact, kFactMembers)) return false;
  const Json& schema = fact.at("schema_version");
  // The bound check also proves that this is an integer, so get() is reached with 0 or 1 and the
  // comparison then drops 0.
  if (!unsigned_at_most(schema, 1) || schema.get<std::uint64_t>() != 1) return false;
  const std::string* tenant = text(fact, "tenant_id");
  const std::string* workspace = text(fact, "workspace_id");
  if (tenant == nullptr || *tenant != scope.tenant_id) return false;
  if (workspace == nullptr || *workspace != scope.workspace_id) return false;
  if (!is_uuid(text(fact, "fact_id")) || !is_uuid(text(fact, "inventory_revision_id")))
    return false;
  if (!is_identifier(text(fact, "plan_id")) || !is_identifier(text(fact, "asset_id")) ||
      !is_identifier(text(fact, "accepted_by")))
    return false;
  if (!one_of(text(fact, "predicate"), {"endpoint", "inventory"})) return false;
  const std::string* value = text(fact, "value");
  // The limit counts bytes, not characters: 200 three-byte characters make 600 bytes and fail. An
  // empty value passes.
  if (value == nullptr || value->size() > 512) return false;
  if (!one_of(text(fact, "state"), {"discovered", "intended", "observed", "as_built"}))
    return false;
  if (!one_of(text(fact, "basis"), {"compiled", "attested", "observed", "inferred"})) return false;
  if (!provenance_passes(fact.at("provenance"))) return false;
  if (!one_of(text(fact, "classification"), {"public", "internal", "restricted", "confidential"}))
    return false;
  if (!one_of(text(fact, "environment"), {"production", "development"})) return false;
  // 10,000 basis points are 100 percent.
  if (!unsigned_at_most(fact.at("confidence_basis_points"), 10'000)) return false;
  if (!unsigned_at_most(fact.at("effective_at"), kMaxSafeInteger)) return false;
  const Json& supersedes = fact.at("supersedes_id");
  return supersedes.is_null() ||
         (supersedes.is_string() && uuid::is_uuid(supersedes.get_ref<const std::string&>()));
}

}  // namespace

bool read_graph_fact(std::span<const Json> facts, const policy::Scope& scope,
                     std::set<std::string>& seen) {
  for (const Json& fact : facts) {
    if (!fact_passes(fact, scope)) return false;
    // insert() reports false for an id already in the set. Ids added before a failing fact stay in
    // `seen` when false is returned.
    if (!seen.insert(fact.at("fact_id").get<std::string>()).second) return false;
  }
  return true;
}

// Needs facts that read_graph_fact accepted, because a fact without a text `fact_id` makes the
// comparison throw. Distinct ids leave just one possible order.
void order_graph_facts(std::vector<Json>& facts) {
  // std::string compares bytes as unsigned values, a prefix first.
  std::ranges::sort(facts, [](const Json& a, const Json& b) {
    return a.at("fact_id").get_ref<const std::string&>() <
           b.at("fact_id").get_ref<const std::string&>();
  });
}

std::vector<std::string> graph_fact_ids(std::span<const Json> facts) {
  std::vector<std::string> ids;
  ids.reserve(facts.size());
  for (const Json& fact : facts) {
    // Non-objects get the end iterator, so they take the empty-text path below and the result
    // keeps one entry per fact, index for index.
    const auto found = fact.is_object() ? fact.find("fact_id") : fact.end();
    ids.push_back(found != fact.end() && found->is_string() ? found->get<std::string>()
                                                            : std::string());
  }
  return ids;
}

std::string graph_selection_text(const GraphSelection& selection) {
  return records::write_compact_text(selection);
}

std::string graph_citation_text(const GraphCitation& citation) {
  return records::write_compact_text(citation);
}

bool accepted_target_revision_basis(const GraphCitation& citation) {
  constexpr std::size_t kMaxFactIds = 1024;
  // The list's size is bounded before its ids are examined. Strict ascent also rules out
  // duplicates and matches the order that order_graph_facts produces.
  return uuid::is_uuid(citation.revision_id) && is_terminal_identifier(citation.asset_id) &&
         policy::is_hex_digest_64(citation.source_digest) &&
         policy::is_hex_digest_64(citation.projection_digest) &&
         citation.basis == kGraphCitationBasis && !citation.fact_ids.empty() &&
         citation.fact_ids.size() <= kMaxFactIds &&
         std::ranges::all_of(citation.fact_ids,
                             [](const std::string& id) { return uuid::is_uuid(id); }) &&
         records::is_strictly_ascending(citation.fact_ids);
}

}  // namespace tessaline::terminal::context_graph
