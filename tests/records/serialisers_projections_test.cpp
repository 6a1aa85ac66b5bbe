// The record serialisers (member order, null versus left out) and the
// per-element projections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/context_consent/records.h"
#include "src/records/canonical_bytes.h"
#include "src/records/projections.h"
#include "src/terminal/bound_diagnosis.h"
#include "src/terminal_proposal/selection.h"

namespace tessaline {
namespace {

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

terminal::BoundCitation citation(std::string quote, std::size_t start, std::size_t index = 0) {
  terminal::BoundCitation c;
  c.quote = std::move(quote);
  c.request_start_byte = start;
  c.request_end_byte = start + c.quote.size();
  c.original.context_id = "ctx";
  c.original.source = {"source:" + std::to_string(index + 1), index, "sd", "spd", "rpd", 100};
  return c;
}

TEST(RecordSerialisers, ProposalSelection) {
  const terminal_proposal::Selection selection{"p", 2, std::nullopt, "ls -l", 30, 4096};
  const Json written = records::write_json(selection);
  EXPECT_EQ(written.dump(),
            R"({"proposal_id":"p","revision":2,"previous_digest":null,"literal":"ls -l",)"
            R"("timeout_seconds":30,"output_limit_bytes":4096})");
  EXPECT_EQ(records::canonical_bytes_value(written).value(),
            R"({"literal":"ls -l","output_limit_bytes":4096,"previous_digest":null,)"
            R"("proposal_id":"p","revision":2,"timeout_seconds":30})");
}

TEST(RecordSerialisers, BoundDiagnosisCandidate) {
  terminal::BoundDiagnosisCandidate candidate;
  candidate.schema_version = 1;
  candidate.binding = {"https://api", "t", "w", "u", "d", "s", 42};
  candidate.findings.push_back({"summary", {}});
  Json written = terminal::serialize_bound_diagnosis_candidate(candidate);
  EXPECT_EQ(written.size(), 18u);
  EXPECT_FALSE(written.contains("copy_only_suggestions"));
  EXPECT_FALSE(written.contains("render_contract"));
  EXPECT_TRUE(written["proposal_draft"].is_null());
  EXPECT_TRUE(written["reported_provider"].is_null());
  EXPECT_EQ(written["findings"][0]["citations"], Json::array());
  EXPECT_EQ(keys(written["binding"]),
            (std::vector<std::string>{"origin", "tenant_id", "workspace_id", "owner_id",
                                      "device_id", "session_id"}));
  EXPECT_EQ(keys(written["destination"]),
            (std::vector<std::string>{"profile", "registry_generation", "capability"}));

  candidate.copy_only_suggestions = std::vector<terminal::BoundCopySuggestion>{};
  candidate.render_contract = "plain";
  written = terminal::serialize_bound_diagnosis_candidate(candidate);
  EXPECT_EQ(written.size(), 20u);
  EXPECT_EQ(written["copy_only_suggestions"], Json::array());
  const auto order = keys(written);
  EXPECT_EQ(order[14], "copy_only_suggestions");
  EXPECT_EQ(order[15], "render_contract");
  EXPECT_EQ(order[16], "citation_basis");
  EXPECT_EQ(order.back(), "dispatch_authorized");

  const Json cited = terminal::serialize_bound_citation(citation("ab", 3));
  EXPECT_EQ(keys(cited), (std::vector<std::string>{"quote", "request_start_byte",
                                                   "request_end_byte", "original"}));
  EXPECT_EQ(keys(cited["original"]),
            (std::vector<std::string>{"context_id", "source_id", "item_index", "source_digest",
                                      "saved_projection_digest", "request_projection_digest",
                                      "request_projection_bytes"}));
  EXPECT_EQ(terminal::serialize_bound_draft({"ls", "why", {}})["citations"], Json::array());
}

TEST(RecordSerialisers, ConsentRecords) {
  const Json intent = Json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(context_consent::serialize_consent_proof({intent, "sig"}).dump(),
            R"({"intent":{"z":1,"a":[true]},"signature":"sig"})");
  EXPECT_EQ(context_consent::serialize_consent_outcome(
                {"r", 3, "granted", std::nullopt, std::nullopt, true, false})
                .dump(),
            R"({"review_id":"r","generation":3,"state":"granted","consent_id":null,)"
            R"("expires_at":null,"egress_authorized":true,"upstream_verified":false})");
}

TEST(RecordProjections, CurrentVotes) {
  const Json votes = Json::parse(
      R"([{"status":"Current","vote":{"vote_id":"x"},"digest":"d"},)"
      R"({"status":"current","vote":{"vote_id":"v1"},"digest":"d1"},{"status":"stale"}])");
  auto refs = records::current_vote_references(votes);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<records::VoteReference>{{"v1", "d1"}}));
  EXPECT_TRUE(records::current_vote_references(Json::parse(R"([{"status":"current "}])"))->empty());
  for (const char* bad : {R"([{"status":"current","digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":5},"digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":"v"}}])"}) {
    auto refused = records::current_vote_references(Json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, records::kRefreshRunbookAuthority);
  }
}

TEST(RecordProjections, Dependencies) {
  const Json entries = Json::parse(
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"extra":1,)"
      R"("results":[null,{"command":{"digest":"c"},"issuance":{"proof":"p"}},)"
      R"({"command":{"digest":"c2"},"review":{"grant_packet":{"digest":"g"},"process_receipt":{"digest":"r"},"acceptance":"a"},"issuance":null}]}])");
  const Json projected = records::dependency_entry_projection(entries);
  EXPECT_EQ(
      projected.dump(),
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"results":[null,)"
      R"({"command_digest":"c","grant_digest":null,"receipt_digest":null,"issuance":"p","acceptance":null},)"
      R"({"command_digest":"c2","grant_digest":"g","receipt_digest":"r","issuance":null,"acceptance":"a"}]}])");

  const std::vector<std::string> steps{"a", "b"};
  const Json completions = records::dependency_completion_projection(
      steps, [](std::string_view id) -> std::optional<bool> {
        if (id == "a") return true;
        return std::nullopt;
      });
  EXPECT_EQ(
      completions.dump(),
      R"([{"step_id":"a","effective_procedure_completion":true,"terminal_outcome":"not_linked"},)"
      R"({"step_id":"b","effective_procedure_completion":false,"terminal_outcome":"not_linked"}])");
}

TEST(RecordProjections, CitationReferences) {
  // "éé" is two characters of two bytes each.
  const std::vector<terminal::BoundCitation> good{citation("\xc3\xa9\xc3\xa9", 0),
                                                  citation("x", 99, 31)};
  auto projected = records::citation_reference_projection(good, "ctx");
  ASSERT_TRUE(projected) << projected.error().message;
  EXPECT_EQ((*projected)[0]["request_end_byte"], 4);
  EXPECT_EQ((*projected)[1]["source_id"], "source:32");
  EXPECT_EQ((*projected)[0].size(), 9u);
  EXPECT_EQ((*projected)[0]["quote_digest"], crypto::sha256_hex("\xc3\xa9\xc3\xa9"));
  EXPECT_EQ((*projected)[0]["quote_digest"].get<std::string>().size(), 64u);

  auto refuse = [](terminal::BoundCitation c) {
    const std::vector<terminal::BoundCitation> one{std::move(c)};
    auto result = records::citation_reference_projection(one, "ctx");
    return !result && result.error().message == records::kCitationReferenceInvalid;
  };
  auto wrong_context = citation("x", 0);
  wrong_context.original.context_id = "other";
  EXPECT_TRUE(refuse(wrong_context));
  EXPECT_TRUE(refuse(citation("x", 0, 32)));
  auto zero_source = citation("x", 0);
  zero_source.original.source.source_id = "source:0";
  EXPECT_TRUE(refuse(zero_source));
  auto empty_range = citation("", 5);
  EXPECT_TRUE(refuse(empty_range));
  auto past_end = citation("xy", 99);
  EXPECT_TRUE(refuse(past_end));
  auto wrong_length = citation("xy", 0);
  wrong_length.request_end_byte = 3;
  EXPECT_TRUE(refuse(wrong_length));
}

TEST(RecordProjections, HeaderBlockSize) {
  const std::vector<std::pair<std::string, std::string>> one{{"content-type", "application/json"}};
  EXPECT_EQ(records::header_block_size(one), 32u);
  EXPECT_EQ(records::header_block_size({}), 0u);
  const std::vector<std::pair<std::string, std::string>> repeated{{"a", "1"}, {"a", "22"}};
  EXPECT_EQ(records::header_block_size(repeated), 6u + 7u);
}

}  // namespace
}  // namespace tessaline
