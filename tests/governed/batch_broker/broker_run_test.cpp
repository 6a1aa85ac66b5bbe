// The batch broker's operations on a running batch, over a real journal in
// a temporary directory: the target checks and child registrations, the
// refresh of every pass, releases, finishes and the interruption at a run's
// end, and a 64-target run driven in 100 ms passes as the execution command
// drives it, which must finish within the journal's 1,024 events.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/batch_controller/observation.h"
#include "tests/desktop_api/unit/test_clock.h"
#include "tests/support/batch_journal.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace broker_run_test {

namespace action = terminal_batch_controller::action;
namespace ptest = policy::testing;
using policy::batch::Phase;
using terminal_batch_controller::BatchController;
using test_support::message;

constexpr std::uint64_t kStart = 1'700'000'000;

class BatchBrokerStateRun : public ::testing::Test {
 protected:
  std::shared_ptr<BatchJob> launch(const std::vector<std::uint8_t>& stages) {
    BatchController controller =
        terminal_batch_controller::begin_batch_journal(
            dir.path() / "run", test_support::batch_binding(ptest::batch_plan(stages), kStart),
            kStart)
            .value();
    return launch_batch_job(broker, "key", std::move(controller)).value();
  }

  BatchController& controller_of(BatchJob& job) {
    guard.reset();
    guard.emplace(*lock_batch_controller(*job.controller));
    return **guard;
  }
  // The job's journal as a list of action kinds, oldest first.
  std::vector<std::size_t> kinds(BatchJob& job) {
    std::vector<std::size_t> out;
    for (const auto& event : controller_of(job).journal.events)
      out.push_back(event.data.action.index());
    guard.reset();
    return out;
  }
  Phase phase(BatchJob& job) {
    const Phase p =
        terminal_batch_controller::observe_batch_journal(controller_of(job)).snapshot.phase;
    guard.reset();
    return p;
  }
  std::size_t events(BatchJob& job) {
    const std::size_t n = controller_of(job).journal.events.size();
    guard.reset();
    return n;
  }

  static Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

  test_support::TempDir dir;
  Broker broker;
  std::optional<ControllerLock::Guard> guard;
};

constexpr std::size_t kObserve = 1, kBeginGrant = 2, kFinish = 7, kAuthorityDenied = 8,
                      kUncertain = 9, kPause = 10, kCancel = 12;

TEST_F(BatchBrokerStateRun, TargetChecksAndChildRegistration) {
  auto job = launch({0, 1, 2});
  EXPECT_EQ(message(check_batch_target_current(*job->controller, 0, kStart)), "ok");
  EXPECT_EQ(message(check_batch_target_current(*job->controller, 1, kStart)),
            kBatchTargetNotCurrent);  // not its stage yet
  EXPECT_EQ(message(check_batch_target_current(*job->controller, 3, kStart)),
            kBatchTargetUnavailable);

  const Flag first = flag();
  auto handle = register_batch_child(*job, 0, first, kStart);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->index, 0u);
  const Flag again = flag();
  EXPECT_EQ(message(register_batch_child(*job, 0, again, kStart)), kBatchLaunchRepeated);
  EXPECT_TRUE(again->load());
  EXPECT_FALSE(first->load());
  // A target that is not current leaves its flag alone.
  const Flag early = flag();
  EXPECT_EQ(message(register_batch_child(*job, 1, early, kStart)), kBatchTargetNotCurrent);
  EXPECT_FALSE(early->load());

  job->stop = true;
  (**job->children.lock()).clear();
  const Flag stopped = flag();
  EXPECT_EQ(message(register_batch_child(*job, 0, stopped, kStart)), kBatchLaunchRepeated);
  EXPECT_TRUE(stopped->load());

  job->children.lock()->poison();
  job->stop = false;
  EXPECT_EQ(message(register_batch_child(*job, 0, flag(), kStart)), kBatchChildRegistryUnavailable);
  job->controller->lock()->poison();
  EXPECT_EQ(message(check_batch_target_current(*job->controller, 0, kStart)),
            kBatchObservationUnavailable);
  EXPECT_EQ(message(begin_batch_grant(*handle, test_support::batch_request_id(0),
                                      std::string(64, '9'), kStart)),
            kBatchObservationUnavailable);
}

TEST_F(BatchBrokerStateRun, RefreshCancelsARunThatMayNotContinueOnce) {
  auto job = launch({0, 1, 2});
  ASSERT_TRUE(refresh_batch_job(*job, kStart + 1, true));
  EXPECT_EQ(events(*job), 1u);  // nothing passed, nothing recorded
  const Flag child = flag();
  (**job->children.lock())[0] = child;
  ASSERT_TRUE(refresh_batch_job(*job, kStart + 2, false));
  EXPECT_TRUE(job->stop);
  EXPECT_TRUE(child->load());
  EXPECT_EQ(phase(*job), Phase::stopped);
  EXPECT_EQ(kinds(*job), (std::vector<std::size_t>{0, kObserve, kCancel}));
  // A stopped run is not cancelled again: the passes that wait for its
  // targets in flight add nothing, so their finishes still fit.
  for (std::uint64_t pass = 3; pass < 2'000; ++pass)
    ASSERT_TRUE(refresh_batch_job(*job, kStart + pass, true));
  EXPECT_EQ(events(*job), 3u);
  EXPECT_TRUE(child->load());
  // A reading that trails the journal (another thread of the run appended
  // after it was taken) acts at the journal's last time; one beyond the
  // journal's range is refused.
  EXPECT_EQ(message(refresh_batch_job(*job, kStart, true)), "ok");
  EXPECT_EQ(events(*job), 3u);
  EXPECT_EQ(message(refresh_batch_job(*job, std::uint64_t{1} << 53, true)), "Batch clock invalid.");
}

TEST_F(BatchBrokerStateRun, ReleaseWhilePausedGivesTheTargetBack) {
  auto job = launch({0, 1, 2});
  ASSERT_TRUE(register_batch_child(*job, 0, flag(), kStart));
  ASSERT_TRUE(terminal_batch_controller::append_batch_journal_action(controller_of(*job),
                                                                     action::Pause{}, kStart));
  guard.reset();
  const std::size_t before = events(*job);
  release_batch_target(*job, 0, kStart + 1);
  EXPECT_EQ(events(*job), before);
  EXPECT_FALSE(job->stop);
  EXPECT_TRUE((**job->children.lock()).empty());
}

TEST_F(BatchBrokerStateRun, ReleaseWhileRunningRecordsDenialOrUncertainty) {
  {
    auto job = launch({0, 1, 2});
    const Flag child = flag();
    ASSERT_TRUE(register_batch_child(*job, 0, child, kStart));
    release_batch_target(*job, 0, kStart + 1);
    EXPECT_EQ(kinds(*job).back(), kAuthorityDenied);
    EXPECT_TRUE(job->stop);
    EXPECT_TRUE(child->load());
  }
  Broker other;
  BatchController controller =
      terminal_batch_controller::begin_batch_journal(
          dir.path() / "second", test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart),
          kStart)
          .value();
  auto job = launch_batch_job(other, "key", std::move(controller)).value();
  auto handle = register_batch_child(*job, 0, flag(), kStart).value();
  ASSERT_TRUE(
      begin_batch_grant(handle, test_support::batch_request_id(0), std::string(64, '9'), kStart));
  release_batch_target(*job, 0, kStart + 1);
  EXPECT_EQ(kinds(*job).back(), kUncertain);
  EXPECT_EQ(phase(*job), Phase::stopped);
}

TEST_F(BatchBrokerStateRun, FinishWithAndWithoutAWorkerReport) {
  auto job = launch({0, 1, 2});
  auto handle = register_batch_child(*job, 0, flag(), kStart).value();
  ASSERT_EQ(test_support::launch_batch_target(handle, kStart), "ok");
  const std::string grant_id = test_support::batch_grant_id(handle);
  finish_batch_target(*job, 0, grant_id, std::nullopt, kStart + 1);
  const BatchController& after = controller_of(*job);
  const auto& report = after.replay.state.targets[0].report;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, policy::batch::Outcome::unknown);
  EXPECT_FALSE(report->exit_code);
  EXPECT_FALSE(report->output_digest);
  EXPECT_EQ(report->grant_id, grant_id);
  guard.reset();
  EXPECT_EQ(phase(*job), Phase::stopped);  // an unknown outcome stops the run
  EXPECT_FALSE(job->stop);

  // A second finish of the same target is refused: uncertain, and the job stops.
  const Flag child = flag();
  (**job->children.lock())[0] = child;
  finish_batch_target(*job, 0, grant_id, std::nullopt, kStart + 2);
  EXPECT_TRUE(job->stop);
  EXPECT_TRUE(child->load());
}

TEST_F(BatchBrokerStateRun, InterruptMarksOnlyTheFirstUnreportedTargetOfTheStage) {
  auto job = launch({0, 1, 1, 2});
  auto canary = register_batch_child(*job, 0, flag(), kStart).value();
  ASSERT_EQ(test_support::launch_batch_target(canary, kStart), "ok");
  finish_batch_target(*job, 0, test_support::batch_grant_id(canary),
                      test_support::passing_report(ptest::batch_plan({0, 1, 1, 2}).targets[0]),
                      kStart + 1);
  ASSERT_EQ(phase(*job), Phase::ready);
  interrupt_batch_run(*job, desktop_api::FixedClock(kStart + 2));
  EXPECT_TRUE(job->stop);
  EXPECT_TRUE(job->finished);
  const BatchController& after = controller_of(*job);
  EXPECT_EQ(after.journal.events.back().data.action,
            terminal_batch_controller::Action{action::Uncertain{1}});
  guard.reset();
  EXPECT_EQ(phase(*job), Phase::stopped);

  // A stopped run gets nothing more, but the flags still go up.
  Broker other;
  auto stopped = launch_batch_job(
                     other, "k",
                     terminal_batch_controller::begin_batch_journal(
                         dir.path() / "stopped",
                         test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart), kStart)
                         .value())
                     .value();
  ASSERT_TRUE(refresh_batch_job(*stopped, kStart, false));
  const std::size_t before = events(*stopped);
  stopped->stop = false;
  interrupt_batch_run(*stopped, desktop_api::FixedClock(kStart + 5));
  EXPECT_EQ(events(*stopped), before);
  EXPECT_TRUE(stopped->stop);
  EXPECT_TRUE(stopped->finished);
}

// The execution command's run loop as far as the journal sees it: a pass
// every 100 ms that refreshes the job, takes in finished targets and, with
// room below the concurrency, dispatches the first target the journal
// offers; each target's process runs for two seconds.
TEST_F(BatchBrokerStateRun, SixtyFourTargetsRunToTheirEndWithinTheEventCap) {
  std::vector<std::uint8_t> stages{0, 1, 1};
  stages.resize(64, 2);
  const policy::batch::Plan plan = ptest::batch_plan(stages);
  ASSERT_EQ(plan.concurrency, 2);
  auto job = launch(stages);

  struct Running {
    BatchTargetHandle handle;
    std::uint64_t done_at_ms;
  };
  std::deque<Running> in_flight;
  std::uint64_t now_ms = kStart * 1000;
  int passes = 0;
  for (; passes < 100'000; ++passes, now_ms += 100) {
    const std::uint64_t now = now_ms / 1000;
    ASSERT_EQ(message(refresh_batch_job(*job, now, true)), "ok");
    while (!in_flight.empty() && in_flight.front().done_at_ms <= now_ms) {
      const BatchTargetHandle done = in_flight.front().handle;
      in_flight.pop_front();
      finish_batch_target(*job, done.index, test_support::batch_grant_id(done),
                          test_support::passing_report(plan.targets[done.index]), now);
      (**job->children.lock()).erase(done.index);
    }
    const Phase p = phase(*job);
    if (p == Phase::stopped || p == Phase::complete) {
      if (in_flight.empty()) break;
      continue;
    }
    if (p == Phase::paused || in_flight.size() >= plan.concurrency) continue;
    auto next = terminal_batch_controller::next_batch_dispatch(controller_of(*job), now);
    guard.reset();
    ASSERT_TRUE(next);
    if (next->empty()) continue;
    auto handle = register_batch_child(*job, next->front(), flag(), now);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_EQ(test_support::launch_batch_target(*handle, now), "ok");
    in_flight.push_back({*handle, now_ms + 2'000});
  }
  EXPECT_EQ(phase(*job), Phase::complete);
  EXPECT_LE(events(*job), terminal_batch_controller::kMaxBatchJournalEvents);
  // Twelve events per target (six actions, each after its observation) and
  // the creation: the waiting passes recorded nothing.
  EXPECT_EQ(events(*job), 1u + 64u * 12u);
  EXPECT_GT(passes, 500);
}

}  // namespace broker_run_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
