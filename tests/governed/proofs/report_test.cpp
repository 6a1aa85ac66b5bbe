// The execution report and response records: every member in its order,
// the report's identifiers exactly as the front end sent them.
#include "src/governed/proofs/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/records/record_reader.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/json_members.h"

namespace tessaline::terminal_runbook_outcome {
namespace {
namespace report_test {

using test_support::member_names;

// Checks how runbook_execution_report combines a scope, a selection, an optional consumption id
// and a code, and how the two response functions wrap the finished report. selection() supplies
// the ids and the command that a report has to repeat unchanged. Member names are compared as
// ordered lists, so a moved, missing or additional member fails the test. The last test covers
// which codes may accompany an outcome.
terminal_runbook_broker::Selection selection() {
  const auto context = test_support::journal_runbook_context();
  return {"6a1f8e0c-3b5d-4c7e-9f2a-1d3c5e7f9a0b",
          "11111111-1111-4111-8111-111111111111",
          "22222222-2222-4222-8222-222222222222",
          {context.source, context.proposal_id, test_support::journal_digest('b'),
           test_support::journal_digest('7')}};
}

const policy::Scope kScope{"tenant-a", "workspace.1"};

TEST(RunbookReport, UncertainReportsNameTheSelectionAndClaimNothing) {
  const terminal_runbook_broker::Selection s = selection();
  // These codes are reported without a consumption id. The loop expects the same shape and the
  // same unknown outcome for each of them, with only the code differing.
  for (std::string_view code : {kRetainedMetadataNoReplay, kConsumptionOrFinalAuthorityUncertain,
                                kDispatchAuthorityExpired}) {
    const Json report = runbook_execution_report(kScope, s, std::nullopt, code);
    EXPECT_EQ(
        member_names(report),
        (std::vector<std::string>{"schema_version", "kind", "tenant_id", "workspace_id",
                                  "operation_id", "device_id", "source", "proposal_id",
                                  "review_digest", "grant_id", "consumption_id", "outcome", "code",
                                  "exit_code", "output_digest", "public_output", "retry_authorized",
                                  "rollback_claimed", "server_outcome_attested"}));
    EXPECT_EQ(report["kind"], "terminal_runbook_execution_report");
    // The absent id has to appear as a null member; leaving the member out would already break the
    // list of names above.
    EXPECT_TRUE(report["consumption_id"].is_null()) << code;
    EXPECT_EQ(report["outcome"], "unknown");
    EXPECT_EQ(report["code"], code);
    EXPECT_EQ(report["tenant_id"], "tenant-a");
    EXPECT_EQ(report["operation_id"], s.operation_id);
    EXPECT_EQ(report["device_id"], s.device_id);
    EXPECT_EQ(report["grant_id"], s.grant_id);
    EXPECT_EQ(report["proposal_id"], s.command.proposal_id);
    EXPECT_EQ(report["review_digest"], s.command.review_digest);
    EXPECT_EQ(report["source"], records::write_json(s.command.source));
    // Each must be a literal false. A null, as used for values that are not known, would not
    // compare equal.
    for (const char* name : {"retry_authorized", "rollback_claimed", "server_outcome_attested"})
      EXPECT_EQ(report[name], false) << name;
  }
}

TEST(RunbookReport, AnUncertainDispatchCarriesItsConsumption) {
  const Json report = runbook_execution_report(
      kScope, selection(), test_support::kJournalConsumptionId, kDispatchOutcomeUncertain);
  // The consumption is known here although the result is not: the id is carried, while the outcome
  // stays unknown and the three result members stay null.
  EXPECT_EQ(report["consumption_id"], test_support::kJournalConsumptionId);
  EXPECT_EQ(report["outcome"], "unknown");
  for (const char* name : {"exit_code", "output_digest", "public_output"})
    EXPECT_TRUE(report[name].is_null()) << name;
}

TEST(RunbookReport, ResponsesCarryAllFourMembers) {
  const Json report =
      runbook_execution_report(kScope, selection(), std::nullopt, kRetainedMetadataNoReplay);
  const Json without = runbook_execution_report_response(report);
  EXPECT_EQ(member_names(without),
            (std::vector<std::string>{"schema_version", "kind", "report", "process_proof"}));
  EXPECT_EQ(without["kind"], "terminal_runbook_execution_response");
  // contains() is asked first because reading an absent member of a const Json through operator[]
  // is undefined; && stops before that read. A response without proof still writes the member, so
  // a reader finds the same four names either way.
  EXPECT_TRUE(without.contains("process_proof") && without["process_proof"].is_null());
  EXPECT_EQ(without["report"], report);

  const Json proof = {{"outcome", Json::object()}, {"signature", "s"}};
  const Json with = runbook_execution_response({report, proof});
  EXPECT_EQ(member_names(with),
            (std::vector<std::string>{"schema_version", "kind", "report", "process_proof"}));
  // The proof is a stub with two members, and equality shows that it is carried as given.
  EXPECT_EQ(with["process_proof"], proof);
}

TEST(RunbookReport, CodeFitsOutcome) {
  // The rule is not a comparison of the two texts. "failed" accepts the more specific
  // "output_limit", while the equal pairs "unknown" and "spawn_failed" are refused.
  EXPECT_TRUE(code_fits_outcome("succeeded", "succeeded"));
  EXPECT_TRUE(code_fits_outcome("failed", "output_limit"));
  EXPECT_TRUE(code_fits_outcome("failed", "unexpected_public_output"));
  EXPECT_FALSE(code_fits_outcome("timed_out", "failed"));
  EXPECT_FALSE(code_fits_outcome("unknown", "unknown"));
  EXPECT_FALSE(code_fits_outcome("spawn_failed", "spawn_failed"));
}

}  // namespace report_test
}  // namespace
}  // namespace tessaline::terminal_runbook_outcome
