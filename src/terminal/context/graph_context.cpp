/*
 * Turns the hosted API's answers about target revisions into context items that can be cited.
 * fetch_graph_context walks the sources, asks for a revision when it first meets it and passes the
 * stored answer to validate_graph_context_response for each asset selected from it. That function
 * checks members, scope and facts, then the digest of the whole revision, and only then narrows
 * the facts to one asset and builds the projection. A failed check ends the whole fetch with its
 * error, while a revision unknown to the API merely yields no item.
 */
#include "src/terminal/context/graph_context.h"

#include <algorithm>
#include <set>
#include <string>

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/context/context_graph.h"

namespace tessaline::terminal::graph_context {

namespace {

using context::GraphCitation;

constexpr std::uint64_t kMostSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t kMostFacts = 1'024;
constexpr std::string_view kRevisionMismatch = "Graph context revision or scope mismatch.";

constexpr std::string_view kRevisionMembers[] = {
    "schema_version", "tenant_id",   "workspace_id", "revision_id",
    "generation",     "import_id",   "plan_id",      "inventory_revision_id",
    "accepted_by",    "accepted_at", "facts"};

// Has to pass before the ids are used: the revision id becomes part of a request path, and both
// ids go into the projection and the citation.
bool selection_valid(const GraphSelection& selection) {
  return uuid::is_uuid(selection.revision_id) && is_terminal_identifier(selection.asset_id);
}

// An integer (never a fraction, whatever its value) within [least, most].
bool integer_within(const Json& value, std::uint64_t least, std::uint64_t most) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n >= least && n <= most;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) >= least &&
           static_cast<std::uint64_t>(n) <= most;
  }
  return false;
}

bool text_equal(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The rule is a plain function pointer, so only lambdas without captures can be passed.
bool text_that(const Json& value, bool (*rule)(std::string_view)) {
  return value.is_string() && rule(value.get_ref<const std::string&>());
}

// Equal size plus the presence of each distinct name rules out extra members: a revision with the
// eleven expected members and a twelfth is refused.
bool has_exactly(const Json& object, std::span<const std::string_view> members) {
  if (!object.is_object() || object.size() != members.size()) return false;
  return std::all_of(members.begin(), members.end(),
                     [&object](std::string_view name) { return object.contains(name); });
}

bool revision_fits(const Json& revision, const session::Binding& binding,
                   const GraphSelection& selection) {
  // Comes first because at() throws on a missing member; after this test the lookups below, and
  // those of the caller, find theirs.
  if (!has_exactly(revision, kRevisionMembers)) return false;
  const auto uuid_text = [](std::string_view t) { return uuid::is_uuid(t); };
  const auto identifier = [](std::string_view t) { return is_terminal_identifier(t); };
  return integer_within(revision.at("schema_version"), 1, 1) &&
         text_equal(revision.at("tenant_id"), binding.tenant_id) &&
         text_equal(revision.at("workspace_id"), binding.workspace_id) &&
         text_equal(revision.at("revision_id"), selection.revision_id) &&
         text_that(revision.at("import_id"), uuid_text) &&
         text_that(revision.at("plan_id"), identifier) &&
         text_that(revision.at("inventory_revision_id"), uuid_text) &&
         text_that(revision.at("accepted_by"), identifier) &&
         integer_within(revision.at("accepted_at"), 0, kMostSafeInteger) &&
         integer_within(revision.at("generation"), 1, kMostSafeInteger);
}

// Anything but a string is skipped, which includes the null that stands in for a missing member.
void add_text(std::set<std::string>& references, const Json& value) {
  if (value.is_string()) references.insert(value.get<std::string>());
}

// Every distinct plan, inventory revision and provenance source the facts
// cite, in byte order.
Json provenance_references(const std::vector<Json>& facts) {
  // The sorted set makes the list independent of the order and repetition of the facts, and so
  // keeps the projection's digest stable. Facts citing s2, s1 and s2 again give s1, s2.
  std::set<std::string> references;
  for (const Json& fact : facts) {
    add_text(references, fact.value("plan_id", Json()));
    add_text(references, fact.value("inventory_revision_id", Json()));
    const Json provenance = fact.value("provenance", Json::object());
    // value() throws on anything but an object, so provenance of another type is passed over
    // before it is queried.
    if (!provenance.is_object()) continue;
    add_text(references, provenance.value("source_id", Json()));
    const Json ids = provenance.value("source_ids", Json::array());
    if (ids.is_array())
      for (const Json& id : ids) add_text(references, id);
  }
  Json out = Json::array();
  for (const std::string& reference : references) out.push_back(reference);
  return out;
}

}  // namespace

Result<ContextItem> validate_graph_context_response(const session::Binding& binding,
                                                    const GraphSelection& selection,
                                                    const Json& response) {
  static constexpr std::string_view kResponseMembers[] = {"revision", "digest"};
  if (!selection_valid(selection) || !has_exactly(response, kResponseMembers))
    return fail("Graph context response invalid.");
  const Json& revision = response.at("revision");
  if (!revision_fits(revision, binding, selection)) return fail(std::string(kRevisionMismatch));
  const Json& facts = revision.at("facts");
  std::set<std::string> seen;
  // The type test has to stay first, since get_ref throws when the value is not an array. Exactly
  // 1,024 facts are still accepted.
  if (!facts.is_array() || facts.size() > kMostFacts ||
      !context_graph::read_graph_fact(std::span<const Json>(facts.get_ref<const Json::array_t&>()),
                                      policy::Scope{binding.tenant_id, binding.workspace_id}, seen))
    return fail("Graph context facts invalid.");
  // The digest covers the complete revision, with the facts of other assets, so it must be checked
  // before any fact is filtered out.
  const std::string canonical =
      TRY(terminal_identity::canonical_json_bounded(revision, kGraphCanonicalBound));
  const Json& digest = response.at("digest");
  if (!text_equal(digest, crypto::sha256_hex(canonical)))
    return fail("Graph context revision digest mismatch.");

  std::vector<Json> selected;
  for (const Json& fact : facts) {
    if (text_equal(fact.at("asset_id"), selection.asset_id)) selected.push_back(fact);
  }
  if (selected.empty()) return fail("Graph context asset unavailable in this revision.");
  // The projection and the citation's fact ids are both taken from this list, so it is ordered
  // before either is built.
  context_graph::order_graph_facts(selected);

  Json projection = Json::object();
  projection["accepted_at"] = revision.at("accepted_at");
  projection["accepted_by"] = revision.at("accepted_by");
  projection["asset_id"] = selection.asset_id;
  projection["basis"] = std::string(context_graph::kGraphCitationBasis);
  // A constant, not taken from the answer: no response can make the projection say that execution
  // is authorized.
  projection["execution_authorized"] = false;
  projection["facts"] = Json(selected);
  projection["generation"] = revision.at("generation");
  projection["physical_links"] = "unresolved_not_present_in_target_revision";
  projection["related_provenance_references"] = provenance_references(selected);
  projection["revision_id"] = selection.revision_id;
  const std::string projected =
      TRY(terminal_identity::canonical_json_bounded(projection, kGraphCanonicalBound));
  // Only the item's text is escaped. The citation's digest below is taken over the unescaped
  // projection, so hashing the item's text gives another value whenever a character was escaped.
  auto escaped = context_redaction::escape_context_control_characters(projected);
  if (!escaped) return fail("Graph context projection exceeds memory limit.");

  // Filled by position: the revision's digest comes before the projection's, and as both are
  // strings a swap would compile. The revision digest is known to be a string because text_equal
  // accepted it.
  GraphCitation citation{selection.revision_id,
                         selection.asset_id,
                         digest.get<std::string>(),
                         crypto::sha256_hex(projected),
                         context_graph::graph_fact_ids(selected),
                         std::string(context_graph::kGraphCitationBasis)};
  return ContextItem{std::move(citation), std::move(*escaped), std::nullopt};
}

// A time before the epoch is refused before the cast, which would make it a huge unsigned number.
// Fractions are cut off, so 1.9 seconds gives 1.
Result<std::uint64_t> check_consent_clock(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    return fail("Consent clock unavailable.");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<GraphItemMap> fetch_graph_context(std::span<const ContextSource> sources,
                                         const session::Binding& binding,
                                         desktop_api::DesktopApiClient& client) {
  GraphItemMap items;
  // An empty entry differs from no entry: it records that the API was asked and did not know the
  // revision, so later sources do not ask again. Two assets of one revision cost one request and
  // give two items.
  std::map<std::string, std::optional<Json>> revisions;  // absent: the API does not know it
  for (const ContextSource& source : sources) {
    const auto* selection = std::get_if<GraphSelection>(&source);
    if (selection == nullptr) continue;
    if (!selection_valid(*selection)) return fail("Graph context selection invalid.");
    auto cached = revisions.find(selection->revision_id);
    if (cached == revisions.end()) {
      const std::string prefix =
          TRY(records::validate_terminal_scope(binding.tenant_id, binding.workspace_id));
      auto answer = desktop_api::terminal_metadata_request_limited(
          client, client.api_base_url(), prefix + "/targets/revisions/" + selection->revision_id,
          kGraphResponseLimit);
      if (!answer) {
        // An unreachable API leaves the remaining graph sources unresolved;
        // the compile then excludes them.
        if (answer.error().kind == Error::Kind::api_unreachable) return items;
        if (answer.error().kind != Error::Kind::not_found) return fail(std::move(answer.error()));
        cached = revisions.emplace(selection->revision_id, std::nullopt).first;
      } else {
        cached = revisions.emplace(selection->revision_id, std::move(*answer)).first;
      }
    }
    if (cached->second) {
      ContextItem item = TRY(validate_graph_context_response(binding, *selection, *cached->second));
      // A source named twice leaves one item, built again from the same stored answer.
      items.insert_or_assign(context::GraphItemKey{selection->revision_id, selection->asset_id},
                             std::move(item));
    }
    // The account may change while a request blocks, so the generation is compared after the work
    // on the source; on a mismatch the items gathered so far are dropped.
    if (client.account_generation() != binding.account_generation)
      return fail("Terminal account session changed.");
  }
  return items;
}

}  // namespace tessaline::terminal::graph_context
