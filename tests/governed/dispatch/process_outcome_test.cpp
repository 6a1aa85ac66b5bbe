// The device-signed process outcome of a consumed runbook dispatch, run
// through the dispatch worker with the journaling adapter and the keeping
// retention: the records it signs, and each result, time or operation the
// observation check refuses.
#include "src/governed/dispatch/process_outcome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "src/governed/dispatch/dispatch_worker.h"
#include "terminal-policy/src/envelope.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/json_members.h"
#include "tests/support/result_message.h"
#include "tests/support/runbook_dispatch_fixture.h"

namespace tessaline::terminal_runbook_outcome {
namespace {
namespace process_outcome_test {

using terminal_command_broker::CommandWorkerReport;
using terminal_command_journal::Outcome;
using terminal_runbook_dispatch::RunbookDispatch;
using terminal_runbook_dispatch::RunbookDispatchToken;
using test_support::message;

using test_support::member_names;

// A dispatch consumed and in its window, and the worker's inputs.
struct ConsumedDispatch : ::testing::Test {
  // Members are built in declaration order, and the later ones read the earlier: dispatch needs
  // fixture and temp, and token needs dispatch. Moving one of these lines would hand an unbuilt
  // object to an initialiser.
  test_support::RunbookGrantFixture fixture;
  test_support::TempDir temp;
  RunbookDispatch dispatch =
      test_support::open_runbook_test_dispatch(fixture, temp.path() / "grant");
  RunbookDispatchToken token = test_support::consume_runbook_test_dispatch(fixture, dispatch);
  // The account counter starts at 7, the same number that run and observation pass as the expected
  // one. It is shared and atomic so that a test can move it while an evaluation is under way.
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  test_support::SettableClock clock{test_support::kRunbookPreparedAt};
  test_support::KeepingProcessProofRetention retention;

  // The worker with an adapter that reports `report`.
  Result<ProcessOutcome> run(Result<CommandWorkerReport> report) {
    // The adapter takes the wanted report and the time it journals with. The clock above starts at
    // that same time, so an unchanged run has its journal and its prepared_at in agreement.
    const test_support::JournalingRunbookAdapter adapter(std::move(report),
                                                         test_support::kRunbookPreparedAt);
    return terminal_runbook_dispatch::consume_runbook_dispatch(
        dispatch, token,
        {fixture.key, test_support::kRunbookOperationId, std::make_shared<std::atomic<bool>>(false),
         account, 7, clock, adapter, retention});
  }
  OutcomeObservation observation() const {
    // The counter is passed as it stands in account, next to the fixed 7. A test that increments
    // it after this call still gets a refusal, so the observation has to follow the live counter
    // and not a number read here.
    return {fixture.key, test_support::kRunbookOperationId, *account, 7};
  }
  // The outcome again for a changed result or token, on the finished journal.
  std::string evaluate(CommandWorkerReport result, RunbookDispatchToken at) {
    // This skips the worker and checks the member dispatch directly, so the journal must already
    // be finished by an earlier run. Success comes back as "ok" and a failure as its sentence,
    // which lets the tests compare plain strings.
    return message(
        evaluate_runbook_outcome(dispatch, at, std::move(result), observation(), retention));
  }
};

using RunbookOutcome = ConsumedDispatch;

// The success path from end to end: the returned report, the signed copy of it, the retained proof
// and the journal left in dispatch all have to tell the same story.
TEST_F(RunbookOutcome, SignsTheReportAndTheSixEventJournal) {
  auto outcome = run(fixture.succeeded_report());
  ASSERT_TRUE(outcome) << message(outcome);
  const Json& report = outcome->report;
  // The vectors are compared element by element, so an added, missing or moved member fails here.
  // A deliberate change of the record's shape has to be made in this list too.
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{
                "schema_version", "kind", "tenant_id", "workspace_id", "operation_id", "device_id",
                "source", "proposal_id", "review_digest", "grant_id", "consumption_id", "outcome",
                "code", "exit_code", "output_digest", "public_output", "retry_authorized",
                "rollback_claimed", "server_outcome_attested"}));
  EXPECT_EQ(report["operation_id"], test_support::kRunbookOperationId);
  EXPECT_EQ(report["consumption_id"], test_support::kJournalConsumptionId);
  EXPECT_EQ(report["outcome"], "succeeded");
  EXPECT_EQ(report["public_output"], test_support::kRunbookLiteral);
  EXPECT_EQ(report["grant_id"], fixture.verified.grant.grant_id);

  const Json& proof = outcome->process_proof;
  EXPECT_EQ(member_names(proof), (std::vector<std::string>{"outcome", "signature"}));
  const Json& signed_outcome = proof["outcome"];
  // The part under the signature carries the journal, the preparation time and the operation
  // digest beside the report, so the report cannot be paired with another operation without
  // changing what was signed.
  EXPECT_EQ(
      member_names(signed_outcome),
      (std::vector<std::string>{"schema_version", "kind", "journal", "prepared_at",
                                "operation_digest", "report", "dependency_unlock_authorized"}));
  EXPECT_EQ(signed_outcome["journal"].size(), 6u);
  EXPECT_EQ(signed_outcome["prepared_at"], test_support::kRunbookPreparedAt);
  // The digest is formed again from the fixture's operation instead of being compared with a
  // stored text, which ties the signed record to the request that was granted.
  EXPECT_EQ(signed_outcome["operation_digest"],
            policy::digest_boundary_request(fixture.operation).value());
  // The report handed to the caller and the one inside the signed outcome must be equal, or the
  // caller would act on something the signature does not cover.
  EXPECT_EQ(signed_outcome["report"], report);
  EXPECT_EQ(proof["signature"].get<std::string>().size(), 86u);
  ASSERT_EQ(retention.kept.size(), 1u);
  // The worker changes the dispatch it is given, so the test's own member now ends with the
  // outcome event. The tests that call evaluate after run depend on this.
  EXPECT_EQ(dispatch.journal.state.events.back().data.outcome, Outcome::succeeded);
}

// A run that did not succeed can still be signed, provided its outcome, code and output fit
// together.
TEST_F(RunbookOutcome, ResultsThatAgreeWithTheJournal) {
  // A failed result of the output limit, with a negative exit code carried
  // as it is.
  const CommandWorkerReport limited{Outcome::failed, "output_limit", -1,
                                    crypto::sha256_hex("partial"), std::nullopt};
  auto outcome = run(limited);
  ASSERT_TRUE(outcome) << message(outcome);
  EXPECT_EQ(outcome->report["exit_code"], -1);
  EXPECT_EQ(outcome->report["code"], "output_limit");
  // An absent public output appears as a null member and is not left out, which keeps the member
  // list the same for successes and failures.
  EXPECT_TRUE(outcome->report["public_output"].is_null());
}

// The journal is finished once with a good report, then results that differ from it are offered
// against that same journal. Each variant changes one field of ok, so a refusal can be put down to
// that field.
TEST_F(RunbookOutcome, ResultsThatDoNotFitAreRefused) {
  ASSERT_TRUE(run(fixture.succeeded_report()));
  const CommandWorkerReport ok = fixture.succeeded_report();
  struct Case {
    const char* name;
    CommandWorkerReport result;
  };
  CommandWorkerReport ready = ok;
  // The text is a literal of the same kind but not the one this dispatch was granted for, so a
  // plausible output is not enough: it must be the expected one.
  ready.public_output = "VAREX_REVIEW_READY";
  CommandWorkerReport no_exit = ok;
  no_exit.exit_code.reset();
  CommandWorkerReport exit_one = ok;
  exit_one.exit_code = 1;
  CommandWorkerReport upper = ok;
  // Only the letters a to f change here, and the digest still names the same bytes. The refusal
  // shows that the check compares the lower-case spelling and does not fold case.
  for (char& c : *upper.output_digest) c = static_cast<char>(std::toupper(c));
  CommandWorkerReport no_digest = ok;
  no_digest.output_digest.reset();
  CommandWorkerReport other_code = ok;
  other_code.code = "failed";
  const std::vector<Case> cases = {
      {"another step's literal", ready},        {"succeeded without an exit code", no_exit},
      {"succeeded with exit code 1", exit_one}, {"output digest in upper case", upper},
      {"no output digest", no_digest},          {"code of another outcome", other_code}};
  for (const Case& c : cases)
    EXPECT_EQ(evaluate(c.result, token), kObservationUnavailable) << c.name;
  // The journal holds what the adapter said; the same result passes again.
  EXPECT_EQ(evaluate(ok, token), "ok");
}

// Here each case goes through the whole worker, so the journal records the same outcome as the
// report. What is left to refuse is a report whose own parts contradict each other.
TEST_F(RunbookOutcome, OutcomeAndCodeMustAgree) {
  struct Case {
    const char* name;
    CommandWorkerReport result;
    bool accepted;
  };
  const std::string digest = crypto::sha256_hex("");
  const std::vector<Case> cases = {
      {"failed with a public output",
       {Outcome::failed, "failed", 1, digest, std::string("VAREX_REVIEW_OK")},
       false},
      {"timed out with code failed",
       {Outcome::timed_out, "failed", 1, digest, std::nullopt},
       false},
      {"timed out", {Outcome::timed_out, "timed_out", 1, digest, std::nullopt}, true},
      {"cancelled", {Outcome::cancelled, "cancelled", std::nullopt, digest, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    // A dispatch that has been run has a finished journal and cannot serve the next case, so every
    // round opens and consumes a new one under its own directory.
    RunbookDispatch fresh = test_support::open_runbook_test_dispatch(fixture, dir.path() / "grant");
    // run reads the members dispatch and token, so the new pair replaces them. The token has to be
    // taken from the dispatch after it was moved into place.
    dispatch = std::move(fresh);
    token = test_support::consume_runbook_test_dispatch(fixture, dispatch);
    const std::string got = message(run(c.result));
    EXPECT_EQ(got, c.accepted ? "ok" : std::string(kObservationUnavailable)) << c.name;
  }
}

// An uncertain outcome is refused before retention is reached: the keeping retention stays empty,
// so no signed statement about it is left behind.
TEST_F(RunbookOutcome, TheUnknownOutcomeIsNeverSigned) {
  const std::string got = message(run(CommandWorkerReport{
      Outcome::unknown, "dispatch_outcome_uncertain", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(got, kObservationUnavailable);
  EXPECT_TRUE(retention.kept.empty());
}

// The finished journal stays fixed while copies of the token move prepared_at or the consumption
// id. The token of the run itself is the accepted starting point.
TEST_F(RunbookOutcome, PreparedAtInsideTheDispatchWindow) {
  ASSERT_TRUE(run(fixture.succeeded_report()));
  const CommandWorkerReport ok = fixture.succeeded_report();
  RunbookDispatchToken at_consumed = token;
  // An earlier preparation time is accepted as long as it stays inside the window, so prepared_at
  // need not equal the time of the run.
  at_consumed.prepared_at = test_support::kRunbookAt + 2;
  EXPECT_EQ(evaluate(ok, at_consumed), "ok");
  RunbookDispatchToken after_boundary = token;
  // The run was signed with kRunbookPreparedAt, and one unit later is already refused: the upper
  // edge is inclusive at that value and has no tolerance.
  after_boundary.prepared_at = test_support::kRunbookPreparedAt + 1;
  EXPECT_EQ(evaluate(ok, after_boundary), kObservationUnavailable);
  RunbookDispatchToken at_deadline = token;
  at_deadline.prepared_at = test_support::kRunbookDeadline;
  // The token's deadline is set together with prepared_at so that the two are level, and a
  // preparation time level with its deadline is refused.
  at_deadline.dispatch_deadline = test_support::kRunbookDeadline;
  EXPECT_EQ(evaluate(ok, at_deadline), kObservationUnavailable);
  RunbookDispatchToken other_consumption = token;
  other_consumption.consumption_id = "9d4e3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1c";
  EXPECT_EQ(evaluate(ok, other_consumption), kObservationUnavailable);
}

// The dispatch is changed after a good run, so the result, token and journal still fit and the
// operation request is what causes the refusal.
TEST_F(RunbookOutcome, OnlyTheTwoArgumentLiteralCommand) {
  ASSERT_TRUE(run(fixture.succeeded_report()));
  // This is a reference into the dispatch, so the added argument changes the request that evaluate
  // will read.
  auto& command =
      std::get<policy::boundary::CommandOperation>(dispatch.operation_request.operation);
  command.argv.push_back("extra");
  EXPECT_EQ(evaluate(fixture.succeeded_report(), token), kObservationUnavailable);
  // Assigning another alternative destroys the command that the reference above points to, so
  // command must not be used from here on.
  dispatch.operation_request.operation = policy::boundary::ProviderOperation{};
  EXPECT_EQ(evaluate(fixture.succeeded_report(), token), kObservationUnavailable);
}

// There is no run here: the dispatch is consumed but its journal has no outcome. This gets its own
// sentence, apart from the one for a result that does not fit.
TEST_F(RunbookOutcome, AnUnfinishedJournalIsNoCompletedSource) {
  EXPECT_EQ(evaluate(fixture.succeeded_report(), token), "A completed source journal is required.");
}

// Changes the account while retaining, as a sign-out between the signature
// and the retention would.
class AccountChangingRetention final
    : public terminal_runbook_process_retention::ProcessProofRetention {
 public:
  explicit AccountChangingRetention(std::atomic<std::uint64_t>& account) : account_(account) {}
  Result<void> retain(const RunbookDispatch&, const RunbookDispatchToken&,
                      const Json&) const override {
    // retain is const, yet the counter can be raised because the object holds a reference to it.
    // It then reports success, so the refusal the test expects must come from a check made after
    // retention.
    ++account_;
    return {};
  }

 private:
  std::atomic<std::uint64_t>& account_;
};

// The counter goes from 7 to 8 inside retain while the expected number stays 7. A check made only
// before retention would let this outcome through.
TEST_F(RunbookOutcome, AnAccountChangeDuringRetentionDiscardsTheWork) {
  ASSERT_TRUE(run(fixture.succeeded_report()));
  const AccountChangingRetention changing(*account);
  EXPECT_EQ(message(evaluate_runbook_outcome(dispatch, token, fixture.succeeded_report(),
                                             observation(), changing)),
            kObservationUnavailable);
}

// The same evaluation succeeds with the keeping retention, so this sentence comes from the
// retention step, and a retention failure is passed on unchanged.
TEST_F(RunbookOutcome, ThisPlatformRetainsNothing) {
  ASSERT_TRUE(run(fixture.succeeded_report()));
  EXPECT_EQ(message(evaluate_runbook_outcome(
                dispatch, token, fixture.succeeded_report(), observation(),
                terminal_runbook_process_retention::system_process_proof_retention())),
            "Source process proof durability unavailable. Reconciliation is required.");
}

// The unchanged observation is accepted first, then one part at a time is altered: the spelling of
// the operation id, the expected account number and the device key.
TEST_F(RunbookOutcome, TheObservationCheck) {
  EXPECT_EQ(message(process_observation_unavailable(dispatch, observation())), "ok");
  const OutcomeObservation upper{fixture.key, "6A1F8E0C-3B5D-4C7E-9F2A-1D3C5E7F9A0B", *account, 7};
  EXPECT_EQ(message(process_observation_unavailable(dispatch, upper)), kObservationUnavailable);
  const OutcomeObservation changed{fixture.key, test_support::kRunbookOperationId, *account, 6};
  EXPECT_EQ(message(process_observation_unavailable(dispatch, changed)), kObservationUnavailable);
  // The key is changed on a copy so that the member dispatch still matches the fixture's key. The
  // string has the length of a hex key but belongs to another device.
  RunbookDispatch foreign = dispatch;
  foreign.device_public_hex = std::string(64, 'a');
  EXPECT_EQ(message(process_observation_unavailable(foreign, observation())),
            kObservationUnavailable);
  EXPECT_EQ(message(observation_unavailable_error(true)), "ok");
}

// The four entries carry the times 10, 11, 12 and 13, and the answer is 13, the time of the fourth
// entry.
TEST(RunbookOutcomeTimes, DispatchBoundaryTime) {
  Json entries = Json::array();
  for (int i = 0; i < 4; ++i) entries.push_back({{"data", {{"at", 10 + i}}}});
  // items refers to the array inside entries, so the change of entries[3] below is seen through
  // it. Adding an entry after this line could move the storage the spans point at.
  const auto& items = entries.get_ref<const Json::array_t&>();
  EXPECT_EQ(dispatch_boundary_time(std::span<const Json>(items.data(), items.size())).value(), 13u);
  entries[3]["data"]["at"] = -1;
  EXPECT_EQ(message(dispatch_boundary_time(std::span<const Json>(items.data(), items.size()))),
            kObservationUnavailable);
  // The span ends before the fourth entry, so this is refused for want of an entry and not for the
  // negative time that is still in the array.
  EXPECT_EQ(message(dispatch_boundary_time(std::span<const Json>(items.data(), 3))),
            kObservationUnavailable);
}

}  // namespace process_outcome_test
}  // namespace
}  // namespace tessaline::terminal_runbook_outcome
