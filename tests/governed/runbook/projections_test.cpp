// The runbook projections: current review votes and the dependency
// entries, results and completions.
#include "src/governed/runbook/projections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::terminal_runbook {
namespace {
namespace projections_test {

TEST(RecordProjections, CurrentVotes) {
  // Three entries, of which one counts. `Current` with a capital is not the status `current`, and
  // the `stale` entry passes without a vote or digest because those are required only of current
  // entries.
  const Json votes = Json::parse(
      R"([{"status":"Current","vote":{"vote_id":"x"},"digest":"d"},)"
      R"({"status":"current","vote":{"vote_id":"v1"},"digest":"d1"},{"status":"stale"}])");
  auto refs = current_vote_references(votes);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<VoteReference>{{"v1", "d1"}}));
  // The trailing blank makes this another status, so the entry is skipped and the result is an
  // empty list, not an error.
  EXPECT_TRUE(current_vote_references(Json::parse(R"([{"status":"current "}])"))->empty());
  // In turn: no vote, a vote id that is a number, and no digest. One malformed current entry
  // refuses the whole list instead of being dropped from it.
  for (const char* bad : {R"([{"status":"current","digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":5},"digest":"d"}])",
                          R"([{"status":"current","vote":{"vote_id":"v"}}])"}) {
    auto refused = current_vote_references(Json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, kRefreshRunbookAuthority);
  }
}

TEST(RecordProjections, Dependencies) {
  // Covers the gaps a result may have: a null result, one without a `review`, and one with a null
  // `issuance`.
  const Json entries = Json::parse(
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"extra":1,)"
      R"("results":[null,{"command":{"digest":"c"},"issuance":{"proof":"p"}},)"
      R"({"command":{"digest":"c2"},"review":{"grant_packet":{"digest":"g"},"process_receipt":{"digest":"r"},"acceptance":"a"},"issuance":null}]}])");
  // The undeclared `extra` is dropped and a null result keeps its place. Where `review` is absent,
  // the grant digest, receipt digest and acceptance become null; `issuance` is reduced to its
  // proof.
  const Json projected = dependency_entry_projection(entries);
  EXPECT_EQ(
      projected.dump(),
      R"([{"step_id":"s","step_digest":"sd","effective_dependency_completion":true,"results":[null,)"
      R"({"command_digest":"c","grant_digest":null,"receipt_digest":null,"issuance":"p","acceptance":null},)"
      R"({"command_digest":"c2","grant_digest":"g","receipt_digest":"r","issuance":null,"acceptance":"a"}]}])");

  const std::vector<std::string> steps{"a", "b"};
  // The lookup gives no answer for `b`, and the projection writes false: an unknown completion
  // never counts as done.
  const Json completions =
      dependency_completion_projection(steps, [](std::string_view id) -> std::optional<bool> {
        if (id == "a") return true;
        return std::nullopt;
      });
  // Comparing the dumped text also pins the order of the members and that of the steps.
  EXPECT_EQ(
      completions.dump(),
      R"([{"step_id":"a","effective_procedure_completion":true,"terminal_outcome":"not_linked"},)"
      R"({"step_id":"b","effective_procedure_completion":false,"terminal_outcome":"not_linked"}])");
}

}  // namespace projections_test
}  // namespace
}  // namespace tessaline::terminal_runbook
