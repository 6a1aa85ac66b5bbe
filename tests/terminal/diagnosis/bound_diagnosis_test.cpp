// The bound diagnosis records: the writers' member order (null versus left
// out) and the checked citation references of a completed diagnosis.
#include "src/terminal/diagnosis/bound_diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"

namespace tessaline::terminal {
namespace {
namespace bound_diagnosis_test {

// Builds diagnosis records in memory and checks the JSON written from them, the citation
// references projected from them and their digests. keys() lists member names in the order the
// object yields them, which lets the tests pin the writers' order. citation() makes a citation
// whose end byte is its start plus the quote's length, and the refusal cases vary such a citation.
// Digests are taken over a separate canonical text with sorted members, so the writers' order and
// the digest input are checked apart.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The index counts from zero and the source id from one, so index 31 gives source:32. The final
// 100 is the size of the request projection in bytes, and it bounds the range a citation may
// cover.
BoundCitation citation(std::string quote, std::size_t start, std::size_t index = 0) {
  BoundCitation c;
  c.quote = std::move(quote);
  c.request_start_byte = start;
  c.request_end_byte = start + c.quote.size();
  c.original.context_id = "ctx";
  c.original.source = {"source:" + std::to_string(index + 1), index, "sd", "spd", "rpd", 100};
  return c;
}

TEST(RecordSerialisers, BoundDiagnosisCandidate) {
  BoundDiagnosisCandidate candidate;
  candidate.schema_version = 1;
  candidate.binding = {"https://api", "t", "w", "u", "d", "s", 42};
  candidate.findings.push_back({"summary", {}});
  Json written = serialize_bound_diagnosis_candidate(candidate);
  // With neither optional member set there are 18 members, and with both there are 20. Those two
  // are left out when unset, while proposal_draft and reported_provider stay in the record as
  // null.
  EXPECT_EQ(written.size(), 18u);
  EXPECT_FALSE(written.contains("copy_only_suggestions"));
  EXPECT_FALSE(written.contains("render_contract"));
  EXPECT_TRUE(written["proposal_draft"].is_null());
  EXPECT_TRUE(written["reported_provider"].is_null());
  EXPECT_EQ(written["findings"][0]["citations"], Json::array());
  // The binding was filled with a seventh value, 42, which the writer does not put in the record.
  EXPECT_EQ(keys(written["binding"]),
            (std::vector<std::string>{"origin", "tenant_id", "workspace_id", "owner_id",
                                      "device_id", "session_id"}));
  EXPECT_EQ(keys(written["destination"]),
            (std::vector<std::string>{"profile", "registry_generation", "capability"}));

  // A list that is set but empty is still written, as an empty array: presence depends on the
  // optional and not on the list's length.
  candidate.copy_only_suggestions = std::vector<BoundCopySuggestion>{};
  candidate.render_contract = "plain";
  written = serialize_bound_diagnosis_candidate(candidate);
  EXPECT_EQ(written.size(), 20u);
  EXPECT_EQ(written["copy_only_suggestions"], Json::array());
  // The optional members are written in the middle, at positions 14 and 15, so citation_basis
  // moves to 16 when both are present. Appending them at the end would break this order.
  const auto order = keys(written);
  EXPECT_EQ(order[14], "copy_only_suggestions");
  EXPECT_EQ(order[15], "render_contract");
  EXPECT_EQ(order[16], "citation_basis");
  EXPECT_EQ(order.back(), "dispatch_authorized");

  const Json cited = serialize_bound_citation(citation("ab", 3));
  EXPECT_EQ(keys(cited), (std::vector<std::string>{"quote", "request_start_byte",
                                                   "request_end_byte", "original"}));
  EXPECT_EQ(keys(cited["original"]),
            (std::vector<std::string>{"context_id", "source_id", "item_index", "source_digest",
                                      "saved_projection_digest", "request_projection_digest",
                                      "request_projection_bytes"}));
  EXPECT_EQ(serialize_bound_draft({"ls", "why", {}})["citations"], Json::array());
}

TEST(RecordProjections, CitationReferences) {
  // "éé" is two characters of two bytes each.
  const std::vector<BoundCitation> good{citation("\xc3\xa9\xc3\xa9", 0), citation("x", 99, 31)};
  auto projected = citation_reference_projection(good, "ctx");
  ASSERT_TRUE(projected) << projected.error().message;
  // Ranges count bytes: two characters of two bytes end at 0 + 4 = 4, where a character count
  // would give 2.
  EXPECT_EQ((*projected)[0]["request_end_byte"], 4);
  EXPECT_EQ((*projected)[1]["source_id"], "source:32");
  EXPECT_EQ((*projected)[0].size(), 9u);
  EXPECT_EQ((*projected)[0]["quote_digest"], crypto::sha256_hex("\xc3\xa9\xc3\xa9"));
  EXPECT_EQ((*projected)[0]["quote_digest"].get<std::string>().size(), 64u);

  // All refusals must carry the same sentence, so a caller cannot tell from it which rule failed.
  auto refuse = [](BoundCitation c) {
    const std::vector<BoundCitation> one{std::move(c)};
    auto result = citation_reference_projection(one, "ctx");
    return !result && result.error().message == kCitationReferenceInvalid;
  };
  auto wrong_context = citation("x", 0);
  wrong_context.original.context_id = "other";
  EXPECT_TRUE(refuse(wrong_context));
  EXPECT_TRUE(refuse(citation("x", 0, 32)));
  // Index 0 belongs with source:1, so this id disagrees with its own index.
  auto zero_source = citation("x", 0);
  zero_source.original.source.source_id = "source:0";
  EXPECT_TRUE(refuse(zero_source));
  // Start and end are both 5. The length matches the empty quote, yet a range without bytes is
  // refused.
  auto empty_range = citation("", 5);
  EXPECT_TRUE(refuse(empty_range));
  // 99 + 2 = 101, one byte past the projection's 100.
  auto past_end = citation("xy", 99);
  EXPECT_TRUE(refuse(past_end));
  auto wrong_length = citation("xy", 0);
  // The range now covers three bytes while the quote has two.
  wrong_length.request_end_byte = 3;
  EXPECT_TRUE(refuse(wrong_length));
}

TEST(DiagnosisReference, DigestsTheCanonicalValue) {
  // The literal holds a backslash followed by the letter n, not a line break, so JSON escaping
  // doubles the backslash in the canonical text below.
  BoundDraft draft{"printf 'x'\\n", "because", {citation("disk full", 4)}};
  const auto reference = diagnosis_draft_digest(draft);
  ASSERT_TRUE(reference) << reference.error().message;
  // The canonical text sorts members, so it is not the writer's own order.
  const Json value = serialize_bound_draft(draft);
  EXPECT_EQ(keys(value), (std::vector<std::string>{"literal", "rationale", "citations"}));
  // The quote has nine bytes, so the range 4 to 13 appears in the text. Members are sorted at
  // every level and no spaces are written; a change to either would change the digest.
  EXPECT_EQ(
      *reference,
      crypto::sha256_hex(
          R"({"citations":[{"original":{"context_id":"ctx","item_index":0,"request_projection_bytes":100,"request_projection_digest":"rpd","saved_projection_digest":"spd","source_digest":"sd","source_id":"source:1"},"quote":"disk full","request_end_byte":13,"request_start_byte":4}],"literal":"printf 'x'\\n","rationale":"because"})"));
  draft.rationale = "other";
  EXPECT_NE(*diagnosis_draft_digest(draft), *reference);

  BoundDiagnosisCandidate candidate;
  candidate.schema_version = 1;
  const auto candidate_reference = diagnosis_candidate_digest(candidate);
  ASSERT_TRUE(candidate_reference);
  EXPECT_EQ(candidate_reference->size(), 64u);
  // This is 2^53, one more than the largest safe integer. The digest is refused because a reader
  // that stores numbers as doubles could not tell this value from its neighbour.
  candidate.runtime_generation = 9'007'199'254'740'992ULL;
  EXPECT_EQ(diagnosis_candidate_digest(candidate).error().message,
            "Canonical numbers must be safe integers.");
}

}  // namespace bound_diagnosis_test
}  // namespace
}  // namespace tessaline::terminal
