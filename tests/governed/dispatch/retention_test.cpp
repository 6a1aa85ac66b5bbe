// The checks before a runbook process proof is retained, on the six-event
// journal and proof of a run through the dispatch worker: the proof as the
// run made it, each part of it that no longer matches, and an operation
// request whose digest cannot be formed.
#include "src/governed/dispatch/retention.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_process_retention {
namespace {
namespace retention_test {

using test_support::message;

constexpr std::string_view kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";

struct ProcessRetention : ::testing::Test {
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  test_support::RunbookRun run =
      test_support::run_runbook_test_dispatch(fixture, temp.path() / "grant");
};

TEST_F(ProcessRetention, EachPartOfTheProofMustMatchItsDispatch) {
  struct Case {
    const char* name;
    std::function<void(RunbookDispatch&, RunbookDispatchToken&, Json&)> change;
    std::string_view check;  // check_process_retention's answer
  };
  const Case cases[] = {
      {"as run", [](auto&, auto&, auto&) {}, "ok"},
      {"another prepared_at", [](auto&, auto& token, auto&) { ++token.prepared_at; }, kDurability},
      {"another operation digest",
       [](auto&, auto&, Json& proof) {
         proof["outcome"]["operation_digest"] = std::string(64, 'a');
       },
       kDurability},
      {"another operation request",
       [](RunbookDispatch& dispatch, auto&, auto&) {
         std::get<policy::boundary::CommandOperation>(dispatch.operation_request.operation)
             .argv.push_back("extra");
       },
       kDurability},
      // The journal vouches for the operation request: one that has no
      // digest within its bound is a journal fault.
      {"an operation request past its bound",
       [](RunbookDispatch& dispatch, auto&, auto&) {
         std::get<policy::boundary::CommandOperation>(dispatch.operation_request.operation)
             .argv.push_back(std::string(70'000, 'x'));
       },
       "Command journal invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunbookDispatch dispatch = run.dispatch;
    RunbookDispatchToken token = run.token;
    Json proof = run.outcome.process_proof;
    c.change(dispatch, token, proof);
    EXPECT_EQ(message(check_process_retention(dispatch, token, proof)), c.check);
    // This platform retains nothing, whatever the checks said.
    const std::string_view retained = c.check == "ok" ? kDurability : c.check;
    EXPECT_EQ(message(retained_process_proof(dispatch, token, proof)), retained);
  }
}

}  // namespace retention_test
}  // namespace
}  // namespace tessaline::terminal_runbook_process_retention
