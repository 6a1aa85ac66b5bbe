// Context graph records: the fact rules of a graph context response, the
// projection order, and the selection and citation records.
#include "src/terminal/context/context_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace tessaline::terminal::context_graph {
namespace {
namespace context_graph_test {

// Both names match the ones written into fact(), so a fact is in scope until a test changes it.
// The comparison is by exact text: Tenant-1 is refused in FactRules.
const policy::Scope kScope{"tenant-1", "workspace-1"};
// The lower-case hyphenated spelling. Tests put braces or a urn prefix around it to get other
// accepted spellings of the same UUID.
const std::string kUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Builds a complete record of 18 members that passes the rules, so a test can spoil one thing and
// know what was refused. The id is pasted into the JSON text without escaping: a quote or
// backslash in it would break the parse, while braces do no harm.
Json fact(const std::string& fact_id = kUuid) {
  return Json::parse(R"({
    "schema_version": 1, "tenant_id": "tenant-1", "workspace_id": "workspace-1",
    "fact_id": ")" + fact_id +
                     R"(", "plan_id": "plan.1",
    "inventory_revision_id": "11111111-2222-4333-8444-555555555555", "asset_id": "web-01",
    "predicate": "endpoint", "value": "10.0.0.1:443", "state": "observed", "basis": "observed",
    "provenance": {"source_id": "scan-7", "content_digest": ")" +
                     std::string(64, 'a') + R"(",
                   "authority": "observation", "source_ids": ["scan-6"]},
    "classification": "internal", "environment": "production",
    "confidence_basis_points": 9000, "effective_at": 1700000000, "accepted_by": "ops:alice",
    "supersedes_id": null})");
}

// Reads one value as a response of its own. The set of seen ids starts empty on each call, so the
// rule against repeated ids cannot decide the result.
bool passes(const Json& value) {
  std::set<std::string> seen;
  const Json facts[] = {value};
  return read_graph_fact(facts, kScope, seen);
}

TEST(GraphRecords, FactRules) {
  // Stops the test if the unchanged record is refused; otherwise the rows that expect a refusal
  // would pass for the wrong reason.
  ASSERT_TRUE(passes(fact()));
  struct Case {
    const char* name;
    const char* member;
    Json value;
    bool ok;
  };
  // Limits come in pairs, the last accepted value and the first refused: 512 and 513 bytes of
  // value, 10000 and 10001 basis points, 2^53 - 1 and 2^53 for the time. An empty value passes,
  // but an empty supersedes_id does not: that member is null or a UUID. The version 1.0 is refused
  // although it equals 1, because the member must be an integer.
  const Case cases[] = {
      {"supersedes empty", "supersedes_id", "", false},
      {"supersedes uuid", "supersedes_id", kUuid, true},
      {"value 512", "value", std::string(512, 'v'), true},
      {"value 513", "value", std::string(513, 'v'), false},
      {"value empty", "value", "", true},
      {"confidence 10000", "confidence_basis_points", 10000, true},
      {"confidence 10001", "confidence_basis_points", 10001, false},
      {"confidence -1", "confidence_basis_points", -1, false},
      {"confidence 50.5", "confidence_basis_points", 50.5, false},
      {"effective max", "effective_at", 9007199254740991ULL, true},
      {"effective max+1", "effective_at", 9007199254740992ULL, false},
      {"plan 128", "plan_id", std::string(128, 'p'), true},
      {"plan 129", "plan_id", std::string(129, 'p'), false},
      {"plan space", "plan_id", "a b", false},
      {"plan slash", "plan_id", "a/b", false},
      {"fact id upper", "fact_id", "0F0E0D0C-0B0A-4908-8706-050403020100", true},
      {"fact id braces", "fact_id", "{" + kUuid + "}", true},
      {"fact id urn", "fact_id", "urn:uuid:" + kUuid, true},
      {"fact id bad", "fact_id", "not-a-uuid", false},
      {"tenant case", "tenant_id", "Tenant-1", false},
      {"schema 1.0", "schema_version", 1.0, false},
      {"schema string", "schema_version", "1", false},
      {"schema 2", "schema_version", 2, false},
      {"predicate case", "predicate", "Endpoint", false},
      {"state as_built", "state", "as_built", true},
      {"classification", "classification", "secret", false},
      {"environment", "environment", "staging", false},
  };
  for (const Case& c : cases) {
    Json value = fact();
    // Replaces a member that is already there, so the count stays at 18 and only the new value can
    // cause a refusal.
    value[c.member] = c.value;
    EXPECT_EQ(passes(value), c.ok) << c.name;
  }
  // The known members are all present and valid, with one unknown member added: additions are
  // refused rather than ignored.
  Json extra = fact();
  extra["note"] = 1;
  EXPECT_FALSE(passes(extra)) << "19 members";
  // One name is swapped for another, which leaves 18 members; a check on the count alone would let
  // this through.
  Json misspelt = fact();
  misspelt.erase("accepted_by");
  misspelt["accepted_bye"] = "ops";
  EXPECT_FALSE(passes(misspelt)) << "misspelt member";
  // null is a valid value for this member, but leaving the member out is not the same as null.
  Json missing = fact();
  missing.erase("supersedes_id");
  EXPECT_FALSE(passes(missing)) << "missing supersedes_id";
  EXPECT_FALSE(passes(Json::array()));
}

TEST(GraphRecords, ProvenanceRules) {
  struct Case {
    const char* name;
    const char* member;
    Json value;
    bool ok;
  };
  // The row with 256 copies of one text passes, so the limit is on the length of the list and
  // repeated sources are accepted.
  std::vector<std::string> many(257, "s");
  // The digest must be in lower case, unlike the fact id, whose upper-case spelling passes. The
  // list may be empty, but a text inside it may not.
  const Case cases[] = {
      {"upper digest", "content_digest", std::string(64, 'A'), false},
      {"sources empty", "source_ids", Json::array(), true},
      {"sources 256", "source_ids", Json(std::vector<std::string>(256, "s")), true},
      {"sources 257", "source_ids", Json(many), false},
      {"source empty text", "source_ids", Json::array({""}), false},
      {"authority", "authority", "operator_attested", true},
      {"authority case", "authority", "Compiler", false},
  };
  for (const Case& c : cases) {
    Json value = fact();
    value["provenance"][c.member] = c.value;
    EXPECT_EQ(passes(value), c.ok) << c.name;
  }
  Json value = fact();
  // The nested object is closed to unknown members as well.
  value["provenance"]["extra"] = 1;
  EXPECT_FALSE(passes(value));
}

TEST(GraphRecords, DuplicateFactIdsFailTheResponse) {
  std::set<std::string> seen;
  // Either fact passes alone. The second fails because its id is already in the set, and that
  // fails the whole call.
  const Json twice[] = {fact(), fact()};
  EXPECT_FALSE(read_graph_fact(twice, kScope, seen));
  // Ids stay in the set after a call, so it is emptied before the next response; a leftover id
  // would make a first appearance look like a repeat.
  seen.clear();
  Json other = fact("1f0e0d0c-0b0a-4908-8706-050403020100");
  const Json distinct[] = {fact(), other};
  EXPECT_TRUE(read_graph_fact(distinct, kScope, seen));
  EXPECT_EQ(seen.size(), 2u);
  // Two written forms of one UUID are two facts.
  seen.clear();
  const Json forms[] = {fact(), fact("{" + kUuid + "}")};
  EXPECT_TRUE(read_graph_fact(forms, kScope, seen));
  // An empty response passes.
  seen.clear();
  EXPECT_TRUE(read_graph_fact({}, kScope, seen));
}

TEST(GraphRecords, ProjectionOrder) {
  const std::string lower = kUuid;
  std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020100";
  // Ids are compared as bytes: 'F' (0x46) sorts before 'f' (0x66), a prefix before the longer text
  // that starts with it, and '{' (0x7B) after the digits. The id 0f is no UUID, which shows that
  // ordering does not check the form.
  std::vector<Json> facts = {fact("{" + lower + "}"), fact(lower), fact(upper), fact("0f")};
  order_graph_facts(facts);
  std::vector<std::string> ids;
  for (const Json& f : facts) ids.push_back(f.at("fact_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"0F0E0D0C-0B0A-4908-8706-050403020100", "0f", lower,
                                           "{" + lower + "}"}));
}

TEST(GraphRecords, SelectionAndCitationForms) {
  // Members of an object are matched by name, so asset_id may come first here.
  const auto object = records::read_json_value<GraphSelection>(
      Json{{"asset_id", "web-01"}, {"revision_id", kUuid}});
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (GraphSelection{kUuid, "web-01"}));
  // The array form is matched by position instead: revision_id, then asset_id. Writing uses that
  // same order, whatever order the input had.
  EXPECT_EQ(*records::read_json_value<GraphSelection>(Json::array({kUuid, "web-01"})), *object);
  EXPECT_EQ(graph_selection_text(*object),
            R"({"revision_id":"0f0e0d0c-0b0a-4908-8706-050403020100","asset_id":"web-01"})");
  EXPECT_FALSE(records::read_json_value<GraphSelection>(
      Json{{"asset_id", "a"}, {"revision_id", "r"}, {"extra", 1}}));
  EXPECT_FALSE(records::read_json_value<GraphSelection>(Json::array({"r"})));
  EXPECT_FALSE(records::read_json_value<GraphSelection>(Json::array({"r", "a", "x"})));
  EXPECT_FALSE(records::read_json_value<GraphSelection>(Json::array({"r", 1})));
  // A repeated member can be seen only in the text, since a parsed object holds one value per
  // name. That is why this case goes through read_json_text.
  EXPECT_FALSE(records::read_json_text<GraphSelection>(
      R"({"revision_id":"r","revision_id":"r","asset_id":"a"})"));

  const GraphCitation citation{kUuid,
                               "web-01",
                               std::string(64, 'b'),
                               std::string(64, 'c'),
                               {kUuid},
                               std::string(kGraphCitationBasis)};
  const std::string text = graph_citation_text(citation);
  EXPECT_EQ(text, R"({"revision_id":")" + kUuid + R"(","asset_id":"web-01","source_digest":")" +
                      std::string(64, 'b') + R"(","projection_digest":")" + std::string(64, 'c') +
                      R"(","fact_ids":[")" + kUuid +
                      R"("],"basis":"accepted_immutable_target_revision"})");
  EXPECT_EQ(*records::read_json_text<GraphCitation>(text), citation);
  Json array = Json::array();
  const Json value = to_json(citation);
  // The array form goes by position, so this works only while to_json yields the members in the
  // record's own order. In alphabetical order asset_id would come first and land in revision_id.
  for (const auto& [k, v] : value.items()) array.push_back(v);
  EXPECT_EQ(*records::read_json_value<GraphCitation>(array), citation);
  // Drops the last element, basis, leaving five of the six.
  array.erase(5);
  EXPECT_FALSE(records::read_json_value<GraphCitation>(array));
  Json bad = value;
  bad["fact_ids"] = "x";
  EXPECT_FALSE(records::read_json_value<GraphCitation>(bad));
}

// Ids in byte order: upper-case forms sort before lower-case ones.
std::vector<std::string> ascending_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    char tail[32];
    // Twelve zero-padded hex digits make byte order equal to number order: 9, 10 and 16 end in 09,
    // 0a and 10. Without the padding, "10" would sort before "9".
    std::snprintf(tail, sizeof tail, "%012zx", i);
    ids.push_back("0f0e0d0c-0b0a-4908-8706-" + std::string(tail));
  }
  return ids;
}

TEST(TargetRevisionBasis, EveryRuleOfTheAcceptedBasis) {
  const GraphCitation accepted{kUuid,
                               "web-01",
                               std::string(64, 'b'),
                               std::string(64, 'c'),
                               ascending_ids(3),
                               std::string(kGraphCitationBasis)};
  struct Case {
    const char* what;
    std::function<void(GraphCitation&)> change;
    bool accepted;
  };
  const std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020100";
  // Each row changes one thing in the accepted citation. The last row appends "zz", which sorts
  // after the other ids, so the list still ascends and only the form of that id can be the cause.
  const Case cases[] = {
      {"as built", [](GraphCitation&) {}, true},
      {"revision id in upper case", [&](GraphCitation& c) { c.revision_id = upper; }, true},
      {"revision id braced", [](GraphCitation& c) { c.revision_id = "{" + kUuid + "}"; }, true},
      {"one fact id", [](GraphCitation& c) { c.fact_ids = {kUuid}; }, true},
      {"1,024 fact ids", [](GraphCitation& c) { c.fact_ids = ascending_ids(1024); }, true},
      {"fact ids of other forms in byte order",
       [&](GraphCitation& c) {
         // Three spellings of one UUID are not a repeat, because ids are compared as text.
         c.fact_ids = {upper, kUuid, "{" + kUuid + "}"};
       },
       true},
      {"revision id not a uuid", [](GraphCitation& c) { c.revision_id = "rev-1"; }, false},
      {"asset id empty", [](GraphCitation& c) { c.asset_id.clear(); }, false},
      {"asset id of 129", [](GraphCitation& c) { c.asset_id = std::string(129, 'a'); }, false},
      {"asset id with a slash", [](GraphCitation& c) { c.asset_id = "web/01"; }, false},
      {"source digest upper case", [](GraphCitation& c) { c.source_digest = std::string(64, 'B'); },
       false},
      {"projection digest of 63",
       [](GraphCitation& c) { c.projection_digest = std::string(63, 'c'); }, false},
      {"basis in upper case",
       [](GraphCitation& c) { c.basis = "ACCEPTED_IMMUTABLE_TARGET_REVISION"; }, false},
      {"basis with a space", [](GraphCitation& c) { c.basis += " "; }, false},
      {"basis another word", [](GraphCitation& c) { c.basis = "observed"; }, false},
      {"no fact ids", [](GraphCitation& c) { c.fact_ids.clear(); }, false},
      {"1,025 fact ids", [](GraphCitation& c) { c.fact_ids = ascending_ids(1025); }, false},
      {"descending fact ids", [](GraphCitation& c) { std::ranges::reverse(c.fact_ids); }, false},
      {"a repeated fact id",
       [](GraphCitation& c) {
         // Equal neighbours break the order, which must be strictly ascending. Both copies are
         // made before the assignment replaces the list.
         c.fact_ids = {c.fact_ids[0], c.fact_ids[0]};
       },
       false},
      {"a fact id not a uuid", [](GraphCitation& c) { c.fact_ids.push_back("zz"); }, false},
  };
  for (const Case& c : cases) {
    // Every row works on its own copy, so one change cannot carry over to the next row.
    GraphCitation citation = accepted;
    c.change(citation);
    EXPECT_EQ(accepted_target_revision_basis(citation), c.accepted) << c.what;
  }
}

}  // namespace context_graph_test
}  // namespace
}  // namespace tessaline::terminal::context_graph
