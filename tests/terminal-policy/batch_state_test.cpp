/*
 * Drives the batch state machine through grants, consumptions, dispatches, starts and reports, and
 * checks the phase, stage, stop record and error code that follow. Control runs target by target:
 * bind a grant, record its consumption, record the dispatch, record the start, then report, and a
 * stage must pass before the next one opens. Every operation carries a clock that may stand still
 * but not go back, and passing a deadline stops the batch even when the call was made for another
 * purpose. The closing test replays seeded random sequences and expects identical results.
 */
#include "terminal-policy/src/batch_state.h"

#include <gtest/gtest.h>

#include <random>

#include "terminal-policy/src/envelope.h"
#include "tests/support/policy_service.h"
#include "tests/terminal-policy/batch_fixture.h"

namespace tessaline::policy {
namespace {
namespace batch_state_test {

using batch::Outcome;
using batch::Phase;
using batch::StopReason;
using testing::consumption_for;
using testing::grant_for;
using testing::success_for;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// untouched state at clock 0. In its plan, target 0 is stage 0, targets 1 and 2 are stage 1 and
// target 3 is stage 2.
class BatchStateMachine : public ::testing::Test {
 protected:
  BatchState state =
      create_batch_state(testing::batch_plan({0, 1, 1, 2}), testing::kBatchReviewDigest, 0).value();

  // Reduces a result to "ok" or its error code, so a refusal can be compared in one line.
  std::string code_of(const Result<batch::Snapshot>& result) const {
    return result ? "ok" : result.error().message;
  }
  // Grant, consumption, boundary, start and a passing report for one target.
  void run_target(std::size_t index, std::uint64_t clock) {
    // The order is fixed, as each step relies on the one before: the consumption copies the bound
    // grant, and the dereferences of grant_id need it to be set. The report comes at clock + 1, so
    // a following call must use at least that clock. A failed ASSERT leaves this helper only, and
    // the calling test goes on.
    ASSERT_TRUE(bind_batch_target_grant(state, index, grant_for(state, index, clock), clock));
    ASSERT_TRUE(
        record_batch_consumption(state, index, consumption_for(state, index, clock), clock));
    ASSERT_TRUE(record_batch_dispatch(state, index, *state.targets[index].grant_id, clock));
    ASSERT_TRUE(record_batch_target_started(state, index, *state.targets[index].grant_id, clock));
    ASSERT_TRUE(record_batch_report(state, success_for(state, index), clock + 1));
  }
};

TEST_F(BatchStateMachine, OpeningChecks) {
  // 9'007'199'254'740'992 is 2^53, the first clock value refused. The other two openings fail on
  // an upper-case digest and on a plan error passed through unchanged.
  EXPECT_EQ(create_batch_state(testing::batch_plan({0, 1, 2}), testing::kBatchReviewDigest,
                               9'007'199'254'740'992)
                .error()
                .message,
            "batch_clock");
  EXPECT_EQ(
      create_batch_state(testing::batch_plan({0, 1, 2}), std::string(64, 'E'), 0).error().message,
      "batch_review_digest");
  EXPECT_EQ(create_batch_state(testing::batch_plan({0, 1}), testing::kBatchReviewDigest, 0)
                .error()
                .message,
            "batch_plan_bounds");
  EXPECT_EQ(state.phase, Phase::ready);
  EXPECT_EQ(state.plan_digest, digest_plan(state.plan));
}

TEST_F(BatchStateMachine, StagesRunInPlanOrder) {
  // Only the target of the open stage is offered, and target 1 cannot take a grant before stage 0
  // has passed.
  EXPECT_EQ(select_dispatchable_batch_targets(state, 0).value(), std::vector<std::size_t>{0});
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 1, grant_for(state, 1, 0), 0)),
            "batch_target_not_ready");
  ASSERT_TRUE(bind_batch_target_grant(state, 0, grant_for(state, 0, 0), 0));
  // The first grant moves the phase from ready to running, and a target that holds a grant is no
  // longer offered.
  EXPECT_EQ(state.phase, Phase::running);
  EXPECT_TRUE(select_dispatchable_batch_targets(state, 1).value().empty());
  ASSERT_TRUE(record_batch_consumption(state, 0, consumption_for(state, 0, 1), 1));
  ASSERT_TRUE(record_batch_dispatch(state, 0, *state.targets[0].grant_id, 2));
  ASSERT_TRUE(record_batch_target_started(state, 0, *state.targets[0].grant_id, 3));
  const batch::Snapshot snapshot = record_batch_report(state, success_for(state, 0), 4).value();
  // The passing report of the last target in a stage opens the next one. The phase falls back to
  // ready and the stage deadline is cleared until another grant is bound.
  EXPECT_EQ(snapshot.stage, 1);
  EXPECT_EQ(snapshot.phase, Phase::ready);
  EXPECT_TRUE(snapshot.targets[0].gate_passed);
  EXPECT_FALSE(state.stage_deadline);
  // Both stage 1 targets are offered at once, which matches the plan's concurrency of 2.
  EXPECT_EQ(select_dispatchable_batch_targets(state, 5).value(), (std::vector<std::size_t>{1, 2}));
  // The clocks leave room for the report one second later: 6 ends at 7, 8 ends at 9 and 10 ends at
  // 11.
  run_target(1, 6);
  run_target(2, 8);
  EXPECT_EQ(state.stage, 2);
  run_target(3, 10);
  // After the last stage the counter moves one past it, to 3, and the phase is complete. A
  // complete batch refuses pause and stop as terminal, while resume answers that nothing is
  // paused.
  EXPECT_EQ(state.stage, 3);
  EXPECT_EQ(state.phase, Phase::complete);
  EXPECT_EQ(code_of(pause_batch(state, 20)), "batch_terminal");
  EXPECT_EQ(code_of(stop_batch(state, 20)), "batch_terminal");
  EXPECT_EQ(code_of(resume_batch(state, 20)), "batch_not_paused");
}

TEST_F(BatchStateMachine, GrantBindingRules) {
  // Each attempt starts from a matching grant and spoils one field. Target 0 remains free
  // throughout, so a refused grant leaves nothing behind that would block run_target() below.
  GrantBinding grant = grant_for(state, 0, 0);
  grant.batch->plan_digest = std::string(64, '0');
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 0, grant, 0)), "batch_grant_binding");
  grant = grant_for(state, 0, 0);
  grant.batch->target_id = "target-1";
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 0, grant, 0)), "batch_grant_binding");
  grant = grant_for(state, 0, 0);
  grant.batch->expires_at = 301;  // past the clock plus 300
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 0, grant, 0)), "batch_grant_binding");
  run_target(0, 0);
  grant = grant_for(state, 1, 5);
  // Target 1 is ready by now, so the refusal is due to the grant id already used for target 0. A
  // grant id serves one target in the batch.
  grant.grant_id = *state.targets[0].grant_id;
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 1, grant, 5)), "batch_grant_binding");
}

TEST_F(BatchStateMachine, ClockRules) {
  ASSERT_TRUE(advance_batch_clock(state, 10));
  // Repeating the same clock is allowed, since several events can fall in one second.
  EXPECT_TRUE(advance_batch_clock(state, 10));
  // The copy proves that a refused clock leaves the whole state unchanged, whether the value goes
  // back or reaches 2^53.
  const BatchState before = state;
  EXPECT_EQ(advance_batch_clock(state, 9).error().message, "batch_clock");
  EXPECT_EQ(state, before);
  EXPECT_EQ(advance_batch_clock(state, 9'007'199'254'740'992).error().message, "batch_clock");
  EXPECT_EQ(state, before);
}

TEST_F(BatchStateMachine, StageDeadlineStopsAndHolds) {
  run_target(0, 0);  // stage 0 done at 1
  ASSERT_TRUE(bind_batch_target_grant(state, 1, grant_for(state, 1, 10), 10));
  // The stage clock starts with the first grant of the stage, not when the stage opens: bound at
  // 10, with 90 seconds allowed, it ends at 100.
  EXPECT_EQ(state.stage_deadline, 100u);  // 10 + 90
  ASSERT_TRUE(record_batch_consumption(state, 1, consumption_for(state, 1, 11), 11));
  ASSERT_TRUE(record_batch_dispatch(state, 1, *state.targets[1].grant_id, 12));
  ASSERT_TRUE(record_batch_target_started(state, 1, *state.targets[1].grant_id, 12));
  ASSERT_TRUE(record_batch_report(state, success_for(state, 1), 13));
  // Bound at 80, this target would time out by itself at 110. The stage deadline at 100 therefore
  // comes first and is the sole cause of the stop.
  ASSERT_TRUE(bind_batch_target_grant(state, 2, grant_for(state, 2, 80), 80));
  // Selection succeeds, but handing it clock 100 is enough to trigger the stage deadline.
  ASSERT_TRUE(select_dispatchable_batch_targets(state, 100));
  const batch::Snapshot stopped = snapshot_batch_state(state);
  ASSERT_TRUE(stopped.stop);
  EXPECT_EQ(stopped.stop->reason, StopReason::stage_timeout);
  // A stage timeout blames no single target, so the stop record holds the stage and time but
  // leaves the target empty.
  EXPECT_FALSE(stopped.stop->target);
  EXPECT_EQ(stopped.stop->stage, 1);
  EXPECT_EQ(stopped.stop->at, 100u);
  EXPECT_EQ(stopped.phase, Phase::stopped);
  // Target 2 had a grant but no dispatch, so its launch is forbidden from now on.
  EXPECT_TRUE(stopped.targets[2].launch_forbidden);
  EXPECT_FALSE(stopped.targets[1].launch_forbidden);  // it had passed its boundary
  EXPECT_EQ(code_of(bind_batch_target_grant(state, 3, grant_for(state, 3, 101), 101)),
            "batch_target_not_ready");
  // Stopping an already stopped batch succeeds and keeps the first reason.
  EXPECT_EQ(code_of(stop_batch(state, 102)), "ok");
  EXPECT_EQ(state.stop->reason, StopReason::stage_timeout);
}

TEST_F(BatchStateMachine, PauseAfterTheStageDeadlineIsTerminal) {
  run_target(0, 0);
  ASSERT_TRUE(bind_batch_target_grant(state, 1, grant_for(state, 1, 10), 10));
  ASSERT_TRUE(record_batch_consumption(state, 1, consumption_for(state, 1, 11), 11));
  ASSERT_TRUE(record_batch_dispatch(state, 1, *state.targets[1].grant_id, 12));
  ASSERT_TRUE(record_batch_target_started(state, 1, *state.targets[1].grant_id, 12));
  ASSERT_TRUE(record_batch_report(state, success_for(state, 1), 13));
  // The grant at 75 gives a target limit of 105, again later than the stage deadline at 100.
  ASSERT_TRUE(bind_batch_target_grant(state, 2, grant_for(state, 2, 75), 75));
  // The clock is applied before the pause. At 100 the stage deadline has stopped the batch, so the
  // pause finds a terminal state and is refused.
  EXPECT_EQ(code_of(pause_batch(state, 100)), "batch_terminal");
  EXPECT_EQ(state.stop->reason, StopReason::stage_timeout);
}

TEST_F(BatchStateMachine, TargetTimeoutsNameTheLowerIndex) {
  run_target(0, 0);
  ASSERT_TRUE(bind_batch_target_grant(state, 1, grant_for(state, 1, 5), 5));
  ASSERT_TRUE(bind_batch_target_grant(state, 2, grant_for(state, 2, 5), 5));
  // Both grants were bound at 5, so both 30-second limits end at 35, well before the stage
  // deadline at 95. Each target is marked as elapsed, but the batch has one stop record, which
  // names index 1.
  ASSERT_TRUE(advance_batch_clock(state, 35));
  EXPECT_TRUE(state.targets[1].deadline_elapsed && state.targets[2].deadline_elapsed);
  EXPECT_EQ(state.targets[2].outcome, Outcome::unknown);
  EXPECT_EQ(state.stop->reason, StopReason::target_timeout);
  EXPECT_EQ(state.stop->target, 1u);
}

TEST_F(BatchStateMachine, ConsumptionDispatchAndReports) {
  ASSERT_TRUE(bind_batch_target_grant(state, 0, grant_for(state, 0, 0), 0));
  ConsumptionBinding consumption = consumption_for(state, 0, 0);
  // The dispatch deadline must lie after the clock and at most 15 seconds ahead. At clock 0 this
  // refuses 16 and 0 and accepts 15.
  consumption.dispatch_deadline = 16;
  EXPECT_EQ(code_of(record_batch_consumption(state, 0, consumption, 0)),
            "batch_consumption_binding");
  consumption.dispatch_deadline = 0;
  EXPECT_EQ(code_of(record_batch_consumption(state, 0, consumption, 0)),
            "batch_consumption_binding");
  consumption.dispatch_deadline = 15;
  const batch::Snapshot first = record_batch_consumption(state, 0, consumption, 0).value();
  // Recording the identical consumption again is harmless and returns the same snapshot. A
  // different consumption for the same grant is a conflict.
  EXPECT_EQ(record_batch_consumption(state, 0, consumption, 0).value(), first);
  ConsumptionBinding other = consumption;
  other.consumption_id = testing::numbered_uuid(9, 9);
  EXPECT_EQ(code_of(record_batch_consumption(state, 0, other, 0)), "batch_consumption_conflict");

  const std::string grant_id = *state.targets[0].grant_id;
  EXPECT_EQ(code_of(record_batch_report(
                state,
                {"target-0", grant_id, Outcome::succeeded, std::nullopt, std::string(64, 'c')}, 1)),
            "batch_report_binding");  // no exit code and never started
  // A boundary at the dispatch deadline itself is too late.
  EXPECT_EQ(code_of(record_batch_dispatch(state, 0, grant_id, 15)), "batch_dispatch_denied");
  // The grant belongs to target 0, so using it for target 1 is a binding error and not a mere
  // denial.
  EXPECT_EQ(code_of(record_batch_dispatch(state, 1, grant_id, 15)), "batch_dispatch_binding");
}

TEST_F(BatchStateMachine, ResumeChecksThePhaseBeforeTheClock) {
  ASSERT_TRUE(advance_batch_clock(state, 10));
  // Clock 5 is behind the state's 10, yet the phase error is reported. Once the batch is paused,
  // the same call reaches the clock check and fails there.
  EXPECT_EQ(code_of(resume_batch(state, 5)), "batch_not_paused");
  ASSERT_TRUE(pause_batch(state, 10));
  EXPECT_EQ(code_of(resume_batch(state, 5)), "batch_clock");
  EXPECT_EQ(resume_batch(state, 11)->phase, Phase::ready);
}

TEST_F(BatchStateMachine, HeldTargetsStayHeldAfterResume) {
  ASSERT_TRUE(bind_batch_target_grant(state, 0, grant_for(state, 0, 0), 0));
  // A consumption is recorded but the boundary is not yet crossed when the pause arrives, which
  // puts the target on hold.
  ASSERT_TRUE(record_batch_consumption(state, 0, consumption_for(state, 0, 0), 0));
  ASSERT_TRUE(pause_batch(state, 1));
  EXPECT_EQ(code_of(record_batch_dispatch(state, 0, *state.targets[0].grant_id, 2)),
            "batch_dispatch_denied");
  // The phase returns to running, not ready, because target 0 still has its grant. The hold
  // remains: clocks 2 and 3 are well before the dispatch deadline of 10, so lateness cannot
  // explain the denials.
  EXPECT_EQ(resume_batch(state, 2)->phase, Phase::running);
  EXPECT_EQ(code_of(record_batch_dispatch(state, 0, *state.targets[0].grant_id, 3)),
            "batch_dispatch_denied");
}

TEST_F(BatchStateMachine, ReportOutcomesStopTheBatch) {
  const std::vector<std::pair<Outcome, StopReason>> cases = {
      {Outcome::failed, StopReason::failed},
      {Outcome::spawn_failed, StopReason::failed},
      {Outcome::timed_out, StopReason::target_timeout},
      {Outcome::unknown, StopReason::uncertain},
      {Outcome::cancelled, StopReason::cancelled}};
  for (const auto& [outcome, reason] : cases) {
    // A new state per case is needed, because the first bad report stops the batch.
    BatchState fresh =
        create_batch_state(testing::batch_plan({0, 1, 2}), testing::kBatchReviewDigest, 0).value();
    ASSERT_TRUE(bind_batch_target_grant(fresh, 0, grant_for(fresh, 0, 0), 0));
    // An unsuccessful outcome is accepted right after the grant, without a dispatch or start. A
    // success, by contrast, needs the whole sequence, which is why the divergence case below
    // records every step.
    const batch::Snapshot snapshot =
        record_batch_report(fresh,
                            {"target-0", *fresh.targets[0].grant_id, outcome, 1, std::nullopt}, 1)
            .value();
    EXPECT_EQ(snapshot.stop->reason, reason);
    EXPECT_EQ(snapshot.stop->target, 0u);
    EXPECT_FALSE(snapshot.targets[0].gate_passed);
  }
  // A success on time with another output digest is a divergence.
  ASSERT_TRUE(bind_batch_target_grant(state, 0, grant_for(state, 0, 0), 0));
  ASSERT_TRUE(record_batch_consumption(state, 0, consumption_for(state, 0, 0), 0));
  ASSERT_TRUE(record_batch_dispatch(state, 0, *state.targets[0].grant_id, 1));
  ASSERT_TRUE(record_batch_target_started(state, 0, *state.targets[0].grant_id, 1));
  batch::TargetReport report = success_for(state, 0);
  report.output_digest = std::string(64, '9');
  const batch::Snapshot diverged = record_batch_report(state, report, 2).value();
  EXPECT_EQ(diverged.stop->reason, StopReason::divergence);
  EXPECT_FALSE(diverged.targets[0].gate_passed);
  // Sending the same report again changes no target, even at a later clock. The same target with
  // another digest is a conflict, so the first report stands.
  EXPECT_EQ(record_batch_report(state, report, 3)->targets, diverged.targets);
  report.exit_code = 0;
  report.output_digest = std::string(64, '8');
  EXPECT_EQ(code_of(record_batch_report(state, report, 3)), "batch_report_conflict");
}

TEST_F(BatchStateMachine, AuthorityDenialAndUncertainty) {
  // Target 1 belongs to a later stage, and index 9 is outside the plan, which has its own error
  // code. Target 0 is refused too once it holds a grant.
  EXPECT_EQ(code_of(record_batch_authority_denied(state, 1, 0)), "batch_authority_binding");
  EXPECT_EQ(code_of(record_batch_authority_denied(state, 9, 0)), "batch_target_binding");
  ASSERT_TRUE(bind_batch_target_grant(state, 0, grant_for(state, 0, 0), 0));
  EXPECT_EQ(code_of(record_batch_authority_denied(state, 0, 0)), "batch_authority_binding");
  const batch::Snapshot uncertain = mark_batch_target_uncertain(state, 0, 1).value();
  EXPECT_EQ(uncertain.stop->reason, StopReason::uncertain);
  // Marking the target again succeeds, and the stop record still equals the one made at clock 1.
  EXPECT_EQ(mark_batch_target_uncertain(state, 0, 2)->stop, uncertain.stop);
}

TEST_F(BatchStateMachine, FactsOfVerifiedRecords) {
  const tessaline::test_support::PolicyService service;
  // The grant goes through real verification, so the facts are compared with a verified record and
  // not with values made up in the test.
  const VerifiedGrant grant =
      verify_command_grant(service.context(), service.held(), service.expectation(),
                           tessaline::test_support::PolicyService::kNow,
                           service.grant_packet(service.grant()))
          .value();
  const GrantBinding facts = batch_grant_facts(grant);
  EXPECT_EQ(facts.grant_digest, grant.grant_digest);
  EXPECT_EQ(facts.binding_id, grant.grant.target_binding_id);
  EXPECT_EQ(facts.expires_at, grant.grant.expires_at);
  // The consumption is put together by hand. Its digest is plain text rather than 64 hex
  // characters, and it must come through the conversion as it is.
  VerifiedConsumption consumption{service.consumption(), {}, grant.trust_state, "digest"};
  const ConsumptionBinding consumed = batch_consumption_facts(consumption);
  EXPECT_EQ(consumed.digest, "digest");
  EXPECT_EQ(consumed.consumption_id, consumption.consumed.consumption_id);
  EXPECT_EQ(consumed.dispatch_deadline, consumption.consumed.dispatch_deadline);
}

// Random operation sequences replayed on fresh states give the same
// snapshots, byte for byte in canonical form.
std::vector<std::string> run_sequence(std::uint64_t seed) {
  // The C++ standard fixes the output of this engine for a given seed, so a failing seed can be
  // run again on any platform.
  std::mt19937_64 random(seed);
  BatchState state =
      create_batch_state(testing::batch_plan({0, 1, 1, 2, 2}), testing::kBatchReviewDigest, 0)
          .value();
  std::vector<std::string> digests;
  std::uint64_t clock = 0;
  for (int step = 0; step < 200; ++step) {
    // Steps of 0 to 3 seconds let some operations share a clock and others cross deadlines. The
    // clock itself never goes back.
    clock += random() % 4;
    const std::size_t index = random() % 5;
    // Before a grant is bound the text "none" stands in, so dispatch and start are also tried with
    // an id that matches nothing.
    const std::string grant_id = state.targets[index].grant_id.value_or("none");
    // A starting value that every branch of the switch overwrites.
    Result<batch::Snapshot> result = fail("none");
    switch (random() % 9) {
      case 0:
        result = bind_batch_target_grant(state, index, grant_for(state, index, clock), clock);
        break;
      case 1:
        result =
            record_batch_consumption(state, index, consumption_for(state, index, clock), clock);
        break;
      case 2:
        result = record_batch_dispatch(state, index, grant_id, clock);
        break;
      case 3:
        result = record_batch_target_started(state, index, grant_id, clock);
        break;
      case 4: {
        batch::TargetReport report = success_for(state, index);
        // About one report in four gets a random outcome. The others stay successful, so that some
        // sequences get past the first stage.
        if (random() % 4 == 0) report.outcome = static_cast<Outcome>(random() % 6);
        result = record_batch_report(state, report, clock);
        break;
      }
      case 5:
        result = random() % 2 ? pause_batch(state, clock) : resume_batch(state, clock);
        break;
      case 6:
        // A stop is final, so it is drawn rarely: one time in eight here. More stops would leave
        // later steps with little but refusals.
        result = random() % 8 ? Result<batch::Snapshot>(fail("skip")) : stop_batch(state, clock);
        break;
      case 7:
        // The clock is sometimes one behind, so that a clock that goes back is exercised as well.
        // Denied authority is the rarer choice, one in eight.
        result = random() % 8 ? mark_batch_target_uncertain(state, index, clock - (random() % 2))
                              : record_batch_authority_denied(state, index, clock);
        break;
      default: {
        // Selection returns indices and no snapshot, but it can change the state by advancing the
        // clock, so a snapshot is taken afterwards for the comparison.
        const auto selection = select_dispatchable_batch_targets(state, clock);
        result = selection ? Result<batch::Snapshot>(snapshot_batch_state(state))
                           : Result<batch::Snapshot>(fail(selection.error().message));
      }
    }
    // Refusals are recorded by their message, so a replay must repeat the errors as well as the
    // snapshots, at the same steps.
    digests.push_back(result ? digest_json_value(batch::to_json(*result)).value_or("no digest")
                             : result.error().message);
  }
  return digests;
}

TEST_F(BatchStateMachine, ReplayGivesIdenticalSnapshotDigests) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const std::vector<std::string> first = run_sequence(seed);
    EXPECT_EQ(first, run_sequence(seed)) << seed;
    // The marker "no digest" means a snapshot had no canonical form. Two runs would agree on that
    // marker, so equality alone would not reveal it.
    EXPECT_EQ(std::count(first.begin(), first.end(), "no digest"), 0) << seed;
  }
}

}  // namespace batch_state_test
}  // namespace
}  // namespace tessaline::policy
