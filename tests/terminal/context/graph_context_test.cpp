/*
 * Hands built graph responses to validate_graph_context_response and checks what comes back: a
 * projection with its citation, or one exact refusal sentence. The fixture's graph_response
 * digests the revision as it stands, so a test can change a revision and still present a matching
 * digest. A last test drives check_consent_clock with a clock it sets by hand.
 */
#include "src/terminal/context/graph_context.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "tests/support/result_message.h"
#include "tests/terminal/context/graph_context_fixture.h"

namespace tessaline::terminal::graph_context {
namespace {
namespace graph_context_test {

using ::tessaline::test_support::message;

// kFactUpper is kFactB with its first group in capitals. The two stand for different facts in the
// same revision, so an id comparison that ignored case would break the projection test.
constexpr char kFactA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kFactB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kFactUpper[] = "BBBBBBBB-0000-4000-8000-000000000002";
constexpr char kFactDigit[] = "10000000-0000-4000-8000-000000000003";

session::Binding owner() {
  return session::Binding{"https://api.example.test",
                          "tenant-1",
                          "workspace-1",
                          "user-1",
                          "device-1",
                          "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                          1};
}

// Names the fixture's default revision and one asset, so facts about db-01 are in the revision but
// outside the selection.
const GraphSelection kWeb{kRevisionId, "web-01"};

TEST(GraphContext, ProjectionOfOneAsset) {
  // The facts are given unsorted and one belongs to db-01, so the result must be both filtered and
  // ordered: four facts go in, three come out.
  const Json revision = graph_revision(Json::array(
      {graph_fact(kFactB, "web-01", "scan-7"), graph_fact(kFactA, "db-01"),
       graph_fact(kFactUpper, "web-01", "scan-7"), graph_fact(kFactDigit, "web-01", "scan-8")}));
  const Json response = graph_response(revision);
  auto item = validate_graph_context_response(owner(), kWeb, response);
  ASSERT_TRUE(item) << message(item);
  const auto& citation = std::get<context::GraphCitation>(item->citation);
  // Byte order: digits, then capitals, then small letters.
  EXPECT_EQ(citation.fact_ids, (std::vector<std::string>{kFactDigit, kFactUpper, kFactB}));
  EXPECT_EQ(citation.source_digest, response["digest"]);
  EXPECT_EQ(citation.basis, "accepted_immutable_target_revision");
  EXPECT_TRUE(context_graph::accepted_target_revision_basis(citation));
  const Json projection = Json::parse(std::string(item->text.view()));
  // Gathers the inventory revision, the plan and the facts' sources into one sorted list. scan-6
  // stands in the source_ids of each fact and scan-7 is the source of two selected ones, yet each
  // is listed once.
  EXPECT_EQ(projection["related_provenance_references"],
            Json::array(
                {"11111111-2222-4333-8444-555555555555", "plan.1", "scan-6", "scan-7", "scan-8"}));
  EXPECT_EQ(projection["physical_links"], "unresolved_not_present_in_target_revision");
  EXPECT_EQ(projection["execution_authorized"], false);
  EXPECT_EQ(projection["facts"].size(), 3u);
  // The digest covers the item's text byte for byte, so a mere change of spacing or member order
  // in the projection changes it.
  EXPECT_EQ(citation.projection_digest, crypto::sha256_hex(std::string(item->text.view())));
  EXPECT_FALSE(item->redaction);
}

TEST(GraphContext, RefusedResponses) {
  const Json facts = Json::array({graph_fact(kFactA, "web-01")});
  const Json revision = graph_revision(facts);
  struct Case {
    const char* name;
    Json response;
    std::string expected;
  };
  // Changes one member and digests the result again, so a refusal comes from that member and not
  // from a stale digest.
  const auto edited = [&revision](const char* member, Json value) {
    Json changed = revision;
    changed[member] = std::move(value);
    return graph_response(changed);
  };
  Json third = graph_response(revision);
  // This member sits beside the revision, outside the digest. The one added to `twelfth` sits
  // inside the revision, which has eleven members, and is digested with it.
  third["extra"] = 1;
  Json twelfth = revision;
  twelfth["extra"] = 1;
  Json upper = graph_response(revision);
  upper["digest"] = [&] {
    std::string d = upper["digest"];
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  // The ids count up in hex, the last being 00000400-..., so all 1,025 differ and the refusal
  // can't be due to a repeated id. An id is 36 characters, and the 37th place holds the
  // terminating null.
  Json many = Json::array();
  for (int i = 0; i < 1'025; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    many.push_back(graph_fact(id, "web-01"));
  }
  // Some rows mark a boundary: 1.0 is refused although it equals 1 as a number, and zero is
  // refused as generation but accepted as accepted_at.
  const std::vector<Case> cases = {
      {"third member", third, "Graph context response invalid."},
      {"twelfth member", graph_response(twelfth), "Graph context revision or scope mismatch."},
      {"schema 1.0", edited("schema_version", 1.0), "Graph context revision or scope mismatch."},
      {"generation 0", edited("generation", 0), "Graph context revision or scope mismatch."},
      {"accepted_at 2^53", edited("accepted_at", 9007199254740992ULL),
       "Graph context revision or scope mismatch."},
      {"accepted_at 0", edited("accepted_at", 0), "ok"},
      {"other workspace", edited("workspace_id", "workspace-2"),
       "Graph context revision or scope mismatch."},
      {"other revision", edited("revision_id", "0d9f3a52-6f1e-4b7a-9c2d-3e4f5a6b7c8e"),
       "Graph context revision or scope mismatch."},
      {"1025 facts", edited("facts", many), "Graph context facts invalid."},
      {"fact twice",
       edited("facts", Json::array({graph_fact(kFactA, "web-01"), graph_fact(kFactA, "web-01")})),
       "Graph context facts invalid."},
      {"upper digest", upper, "Graph context revision digest mismatch."},
      {"other assets", edited("facts", Json::array({graph_fact(kFactA, "db-01")})),
       "Graph context asset unavailable in this revision."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message(validate_graph_context_response(owner(), kWeb, c.response)), c.expected)
        << c.name;
}

TEST(GraphContext, ConsentClock) {
  struct FixedClock : Clock {
    std::chrono::system_clock::time_point wall;
    std::chrono::system_clock::time_point wall_now() const override { return wall; }
    std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  };
  FixedClock clock;
  clock.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(check_consent_clock(clock).value(), 1'700'000'000u);
  // One day before the epoch: a negative time must give the refusal, not a number.
  clock.wall = std::chrono::system_clock::time_point(std::chrono::seconds(-86'400));
  EXPECT_EQ(message(check_consent_clock(clock)), "Consent clock unavailable.");
}

}  // namespace graph_context_test
}  // namespace
}  // namespace tessaline::terminal::graph_context
