// The batch tasks: the stored-journal status and cancel, the opening of a
// run's storage, and target workers that run in parallel on one job, whose
// ends always reach the completion channel.
#include "src/governed/batch_broker/tasks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/governed/batch_controller/observation.h"
#include "tests/desktop_api/unit/test_clock.h"
#include "tests/support/batch_journal.h"
#include "tests/support/batch_storage.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace tasks_test {

namespace action = terminal_batch_controller::action;
namespace ptest = policy::testing;
using policy::batch::Phase;
using terminal_batch_controller::BatchController;
using test_support::message;

constexpr std::int64_t kStart = 1'700'000'000;

// Gives each test an empty directory, a clock that stands one second after the start of the plan,
// and a storage that really keeps journals. `clock` must stay declared before `storage`, which is
// initialised from it.
class BatchTasks : public ::testing::Test {
 protected:
  std::filesystem::path run() const { return dir.path() / "batch-journals-v1" / "key" / "batch"; }
  // Returns an equal binding on each call, so a journal opened through one copy can be loaded
  // again through another.
  terminal_batch_controller::Binding binding() const {
    return test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart);
  }

  test_support::TempDir dir;
  desktop_api::FixedClock clock{kStart + 1};
  test_support::JournalBatchStorage storage{clock};
};

TEST_F(BatchTasks, ObservationOfAStoredJournal) {
  // No journal: nothing to report, not an error.
  const auto none = batch_observation_worker(run(), binding(), storage, clock);
  ASSERT_TRUE(none);
  // Success with an empty value: the outer result tells of errors, the inner one says whether
  // there is a journal.
  EXPECT_FALSE(*none);

  // Opening creates the journal. The worker below then loads it from disk instead of using a live
  // controller, which is why the run shows as recovered and stopped.
  ASSERT_TRUE(batch_storage_open_worker(run(), binding(), storage));
  const auto status = batch_observation_worker(run(), binding(), storage, clock);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_TRUE((*status)->observation.recovered);
  EXPECT_EQ((*status)->observation.snapshot.phase, Phase::stopped);
  // This platform's storage cannot load it.
  EXPECT_EQ(message(batch_observation_worker(run(), binding(), system_batch_storage(), clock)),
            kBatchStorageUnavailable);
  // A time before the epoch is refused even though the journal itself could be read.
  EXPECT_EQ(
      message(batch_observation_worker(run(), binding(), storage, desktop_api::FixedClock(-1))),
      "Invalid clock.");

  test_support::FileFaults faults;
  // When the status call on `current.json` is denied, nobody can tell whether a journal exists.
  // That must come back as an error and not as the empty answer for no journal.
  faults.fail_every(platform::file_io::FileOp::status, "current.json", EACCES);
  EXPECT_EQ(message(batch_observation_worker(run(), binding(), storage, clock, faults.io())),
            "Native batch observation unavailable. No replay is permitted.");
}

TEST_F(BatchTasks, CancelOfAStoredJournal) {
  // Called without a storage, the workers use this platform's, which has none to offer.
  EXPECT_EQ(message(batch_cancel_worker(run(), binding())), kBatchStorageUnavailable);
  // `/batch` lies directly under the root, and such a path is refused as invalid before the
  // storage is found unavailable.
  EXPECT_EQ(message(batch_cancel_worker("/batch", binding())), "Batch storage invalid.");
  EXPECT_EQ(message(batch_storage_open_worker(run(), binding())), kBatchStorageUnavailable);

  // A live journal the cancel opens is cancelled...
  test_support::TempDir other;
  const std::filesystem::path fresh = other.path() / "key" / "batch";
  // Nothing exists at `fresh` yet, so the worker opens the run itself and holds a writable
  // controller, which is what lets it record the cancel.
  const auto cancelled = batch_cancel_worker(fresh, binding(), storage, clock);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->observation.snapshot.phase, Phase::stopped);
  EXPECT_EQ(cancelled->observation.snapshot.stop->reason, policy::batch::StopReason::cancelled);
  // ...and a stored one, recovered, gets nothing appended.
  const auto before = terminal_batch_controller::read_batch_journal(fresh, binding()).value();
  const auto again = batch_cancel_worker(fresh, binding(), storage, clock);
  ASSERT_TRUE(again);
  // The second cancel succeeds with the status of the recovered run, so cancelling twice is no
  // error, and the stored journal stays equal to what it was.
  EXPECT_TRUE(again->observation.recovered);
  EXPECT_EQ(terminal_batch_controller::read_batch_journal(fresh, binding()).value().journal,
            before.journal);
}

// An adapter that reports the passing output of its target, faults, or
// refuses, by the target's index in the request's arguments.
class TestAdapter : public terminal_command_broker::CommandAdapter {
 public:
  explicit TestAdapter(policy::batch::Plan plan) : plan_(std::move(plan)) {}
  Result<terminal_command_broker::CommandWorkerReport> run(
      terminal_command_broker::CommandDispatch dispatch) const override {
    const std::size_t index = dispatch.dispatch_deadline;  // the test's way to say which
    // An exception, unlike the refusal below, leaves the adapter without any result; the worker
    // has to turn both into a recorded end.
    if (index == 1) throw std::runtime_error("adapter fault");
    if (index == 2) return fail("The finite diagnostic adapter is unavailable on this platform.");
    return test_support::passing_report(plan_.targets[index]);
  }

 private:
  policy::batch::Plan plan_;
};

// Packs what one worker needs. The adapter and the clock are passed as plain pointers and must
// outlive the worker, while the job and the channel are shared. The handle must already be
// launched, since its grant id is read here.
BatchTargetWork target_work(const TestAdapter& adapter, std::shared_ptr<BatchJob> job,
                            const BatchTargetHandle& handle,
                            std::shared_ptr<CompletionChannel> completions, const Clock& clock) {
  BatchTargetWork work;
  work.adapter = &adapter;
  // Carries the index to `TestAdapter::run`, which reads it back out of this field to choose
  // between passing, throwing and refusing.
  work.dispatch.dispatch_deadline = handle.index;
  work.job = std::move(job);
  work.index = handle.index;
  work.grant_id = test_support::batch_grant_id(handle);
  work.completions = std::move(completions);
  work.clock = &clock;
  return work;
}

TEST_F(BatchTasks, TargetWorkersRecordEveryEndAndAlwaysReport) {
  const policy::batch::Plan plan = ptest::batch_plan({0, 1, 1, 2});
  Broker broker;
  auto job = launch_batch_job(broker, "key",
                              terminal_batch_controller::begin_batch_journal(
                                  run(), test_support::batch_binding(plan, kStart), kStart)
                                  .value())
                 .value();
  const TestAdapter adapter(plan);
  auto completions = std::make_shared<CompletionChannel>();
  const auto work_for = [&](const BatchTargetHandle& handle, const Clock& at) {
    return target_work(adapter, job, handle, completions, at);
  };
  // Registers and launches a target in the order the workers rely on: a worker reports the end of
  // a target that is already claimed. The handle is returned because the work is made from it.
  const auto dispatch = [&](std::uint64_t index) {
    auto handle =
        register_batch_child(*job, index, std::make_shared<std::atomic<bool>>(false), kStart + 1)
            .value();
    EXPECT_EQ(test_support::launch_batch_target(handle, kStart + 1), "ok");
    return handle;
  };

  // The canary passes.
  batch_target_worker(work_for(dispatch(0), clock));
  EXPECT_EQ(completions->receive_for(std::chrono::milliseconds(1000)), 0u);
  {
    // The inner block ends this hold on the controller before the dispatches and workers below
    // need it.
    auto held = lock_batch_controller(*job->controller).value();
    // The passing canary moved the run on to stage 1, the one that holds targets 1 and 2.
    ASSERT_EQ(held->replay.state.stage, 1);
  }
  // The small batch runs both targets at once: one adapter faults, the
  // other refuses; both are recorded without an outcome and both report.
  const BatchTargetHandle first = dispatch(1);
  const BatchTargetHandle second = dispatch(2);
  std::thread a(batch_target_worker, work_for(first, clock));
  std::thread b(batch_target_worker, work_for(second, clock));
  // A set, since the two workers may report in either order.
  std::set<std::uint64_t> ended;
  for (int i = 0; i < 2; ++i)
    ended.insert(completions->receive_for(std::chrono::seconds(10)).value());
  // Receiving both reports does not mean that the threads have ended, so they are joined before
  // the state is read.
  a.join();
  b.join();
  EXPECT_EQ(ended, (std::set<std::uint64_t>{1, 2}));
  auto held = lock_batch_controller(*job->controller).value();
  for (std::size_t i : {1, 2}) {
    const auto& report = held->replay.state.targets[i].report;
    ASSERT_TRUE(report) << i;
    EXPECT_EQ(report->outcome, policy::batch::Outcome::unknown);
    // Neither adapter run produced an exit code, so none is made up for the report.
    EXPECT_FALSE(report->exit_code);
  }
  // An unknown outcome in stage 1 stops the run, and target 3 in the last stage is never
  // dispatched.
  EXPECT_EQ(policy::snapshot_batch_state(held->replay.state).phase, Phase::stopped);
}

TEST_F(BatchTasks, AClockBeforeTheEpochStopsTheJobAndRecordsNothing) {
  const policy::batch::Plan plan = ptest::batch_plan({0, 1, 2});
  Broker broker;
  auto job = launch_batch_job(broker, "key",
                              terminal_batch_controller::begin_batch_journal(
                                  run(), test_support::batch_binding(plan, kStart), kStart)
                                  .value())
                 .value();
  const Flag child = std::make_shared<std::atomic<bool>>(false);
  auto handle = register_batch_child(*job, 0, child, kStart + 1).value();
  ASSERT_EQ(test_support::launch_batch_target(handle, kStart + 1), "ok");
  // The count after registration and launch. The lock is a temporary of this statement and is free
  // again before the worker runs.
  const std::size_t before = (*lock_batch_controller(*job->controller))->journal.events.size();
  const TestAdapter adapter(plan);
  const desktop_api::FixedClock broken(-1);
  auto completions = std::make_shared<CompletionChannel>();
  // Index 0 makes the adapter pass, so the clock alone is what goes wrong here.
  batch_target_worker(target_work(adapter, job, handle, completions, broken));
  // Exactly one report arrives: index 0 first, then an empty channel. Whoever waits for the target
  // is woken even though nothing was recorded.
  EXPECT_EQ(completions->try_receive(), 0u);
  EXPECT_FALSE(completions->try_receive());
  EXPECT_TRUE(job->stop);
  // The child's flag is raised along with the job's stop, so a child still running is told as
  // well.
  EXPECT_TRUE(child->load());
  // Without a usable time no event can be dated, so the journal keeps its length.
  EXPECT_EQ((*lock_batch_controller(*job->controller))->journal.events.size(), before);
}

}  // namespace tasks_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
