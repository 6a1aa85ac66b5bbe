// The batch journal writer: every action after its observation, the clock
// and capacity refusals, each durable step's failure and the read-only
// controller it leaves, deadline observations and the choice of the next
// dispatch, which records nothing while nothing changes.
#include "src/governed/batch_controller/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "src/governed/batch_controller/observation.h"
#include "tests/support/batch_journal.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_controller {
namespace {
namespace controller_test {

using platform::file_io::FileOp;
using test_support::message;
namespace ptest = policy::testing;

constexpr std::uint64_t kStart = 100;

class BatchWriter : public ::testing::Test {
 protected:
  // Begins the three-target run at `kStart`. Pass the `io()` of a `FileFaults` to make chosen file
  // steps fail; by default the system's files are used.
  BatchController begin(
      const platform::file_io::FileIo& files = platform::file_io::system_file_io()) {
    return begin_batch_journal(dir.path() / "runs" / "batch",
                               test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart),
                               kStart, files)
        .value();
  }
  std::filesystem::path run() const { return dir.path() / "runs" / "batch"; }

  test_support::TempDir dir;
};

TEST_F(BatchWriter, EveryActionFollowsItsObservation) {
  BatchController controller = begin();
  ASSERT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart)), "ok");
  // The creation, then the observation, then the pause: one requested action adds two events.
  ASSERT_EQ(controller.journal.events.size(), 3u);
  EXPECT_EQ(controller.journal.events[1].data.action, Action{action::Observe{}});
  EXPECT_EQ(controller.journal.events[2].data.action, Action{action::Pause{}});
  EXPECT_EQ(controller.journal.events[2].data.sequence,
            controller.journal.events[1].data.sequence + 1);
  EXPECT_EQ(controller.journal.events[2].data.at, kStart);
  EXPECT_FALSE(std::filesystem::exists(run() / "pending.json"));
  // The journal in memory and the one on disk agree after a successful append, and no draft is
  // left beside it.
  EXPECT_EQ(read_batch_journal(run(), controller.binding).value().journal, controller.journal);

  // One second before the last event. The clock may stand still, as it did for the pause, but not
  // run backwards; the refusal comes before the observation, so the count stays at three.
  EXPECT_EQ(message(append_batch_journal_action(controller, action::Resume{}, kStart - 1)),
            kBatchClockOrCapacity);
  EXPECT_EQ(controller.journal.events.size(), 3u);
  // A refusal is not a failed write: the controller remains usable.
  EXPECT_TRUE(controller.writable);
  // A refused action keeps its observation.
  EXPECT_EQ(message(append_batch_journal_action(controller, action::Uncertain{9}, kStart + 1)),
            kBatchTransitionDenied);
  EXPECT_EQ(controller.journal.events.size(), 4u);
  // This time is 2 to the power of 53. It is refused as a denied transition, not with the clock's
  // own sentence.
  EXPECT_EQ(
      message(append_batch_journal_action(controller, action::Observe{}, 9'007'199'254'740'992)),
      kBatchTransitionDenied);
  // The creation is the first event of a journal and cannot be appended a second time.
  EXPECT_EQ(message(append_batch_journal_action(controller, action::Created{}, kStart + 1)),
            "Duplicate batch journal initialization.");
}

TEST_F(BatchWriter, TheLastEventSlotTakesOnlyTheObservation) {
  // A journal of 1,023 events: the creation and observations.
  BatchController controller =
      begin_batch_journal(dir.path() / "full" / "batch",
                          test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart), kStart)
          .value();
  {
    // Writing each of 1,022 observations durably would take long; chain them
    // in memory and write once.
    BatchReplay replay = controller.replay;
    // Runs 1,022 times, which together with the creation makes 1,023 events.
    for (int i = 1; i < 1023; ++i) {
      // Takes the replay forward by the same observation that is added to the journal below, so
      // the two stay in step.
      ASSERT_TRUE(check_batch_transition(replay, action::Observe{}, kStart));
      // Starting from a copy of the last event keeps its remaining fields, the time among them;
      // sequence, previous hash and action are then set for the new one.
      Event event = controller.journal.events.back();
      event.data.sequence += 1;
      event.data.previous_hash = controller.journal.events.back().hash;
      event.data.action = action::Observe{};
      // The hash covers the event's data, so it has to be computed after every field is final. The
      // next round links to it through `previous_hash`.
      event.hash = canonical_digest_batch_event(event.data).value();
      controller.journal.events.push_back(event);
    }
    // The file is brought up to the chained events before the controller is used again, so disk,
    // journal and replay describe the same 1,023 events.
    ASSERT_TRUE(write_batch_journal(controller.directory, controller.journal));
    controller.replay = replay;
  }
  ASSERT_EQ(controller.journal.events.size(), 1023u);
  // A pause needs two slots and one is left. The observation becomes event 1,024 and the pause
  // itself is refused for capacity.
  EXPECT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart)),
            kBatchClockOrCapacity);
  EXPECT_EQ(controller.journal.events.size(), 1024u);
  // A full journal is still a sound one, so the controller does not turn read-only.
  EXPECT_TRUE(controller.writable);
  EXPECT_EQ(
      read_batch_journal(controller.directory, controller.binding).value().journal.events.size(),
      1024u);
}

TEST_F(BatchWriter, EachDurableStepFailsWithItsSentenceAndLeavesTheRunReadOnly) {
  // One durable step to break: the operation and the file name it fails on, the sentence the
  // caller gets, and what a reader finds on disk afterwards.
  struct Case {
    FileOp op;
    const char* name;
    std::string_view sentence;
    bool committed;  // the new "current.json" reached the disk
  };
  const Case cases[] = {
      {FileOp::open_or_create, "pending.json", "Command journal file unavailable.", false},
      {FileOp::truncate, "pending.json", "Command journal file unavailable.", false},
      {FileOp::write, "pending.json", "Batch intent could not be durably written.", false},
      {FileOp::sync_file, "pending.json", "Batch intent could not be durably written.", false},
      {FileOp::rename, "pending.json", "Batch journal commit failed.", false},
      {FileOp::sync_directory, "batch", "Batch directory durability unavailable.", true},
  };
  // The cases follow the order of a write: open the draft, truncate it, write it, sync it, rename
  // it, sync the directory. Each case has its own directory and faults, so none inherits a damaged
  // run.
  for (const Case& c : cases) {
    test_support::TempDir fresh;
    test_support::FileFaults faults;
    BatchController controller =
        begin_batch_journal(fresh.path() / "runs" / "batch",
                            test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart),
                            kStart, faults.io())
            .value();
    const State before = controller.journal;
    // Armed only after the run has begun, so the creation's own writes pass and the fault meets
    // the append.
    faults.fail_at({c.op, c.name, 1}, EIO);
    EXPECT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart)), c.sentence)
        << c.name;
    EXPECT_FALSE(controller.writable);
    // The journal in memory stays at its old content in every case, even where the new file has
    // already been renamed into place.
    EXPECT_EQ(controller.journal, before);
    const auto stored = read_batch_journal(controller.directory, controller.binding);
    ASSERT_TRUE(stored);
    // The fault hits the observation's write, the first of the two. A committed one therefore
    // leaves two events on disk, creation and observation, and never the pause.
    EXPECT_EQ(stored->journal.events.size(), c.committed ? 2u : 1u) << c.name;
    // The disk is healthy again; the controller stays read-only.
    faults.clear();
    // Once a step has failed, memory and disk may differ, as in the last case, so no further
    // append is accepted even from a healthy disk.
    EXPECT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart + 1)),
              kBatchReadOnly);
    // Observing deadlines on a read-only controller is no error; it succeeds and records nothing.
    EXPECT_EQ(message(observe_batch_deadlines(controller, kStart + 1000)), "ok");
    EXPECT_EQ(controller.journal, before);
  }
}

// "pending.json" is created or truncated: what an interrupted write left
// there never took effect, and the committed journal stays authoritative.
TEST_F(BatchWriter, AnInterruptedFirstWriteLetsTheBatchStartAgain) {
  test_support::FileFaults faults;
  const Binding binding = test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart);
  // The draft's first write runs out of space, so the run's very first journal is never committed.
  faults.fail_at({FileOp::write, "pending.json", 1}, ENOSPC, 40);
  EXPECT_EQ(message(begin_batch_journal(run(), binding, kStart, faults.io())),
            "Batch intent could not be durably written.");
  // The broken draft stays behind, but without `current.json` there is no journal, and that file
  // is what decides whether the batch has begun.
  ASSERT_TRUE(std::filesystem::exists(run() / "pending.json"));
  EXPECT_FALSE(std::filesystem::exists(run() / "current.json"));

  faults.clear();
  BatchController started = begin_batch_journal(run(), binding, kStart, faults.io()).value();
  // The second start wrote over the draft and renamed it to `current.json`, so the name is gone.
  EXPECT_FALSE(std::filesystem::exists(run() / "pending.json"));
  EXPECT_EQ(read_batch_journal(run(), binding).value().journal, started.journal);
}

TEST_F(BatchWriter, ALeftoverDraftIsWrittenOverFromItsStart) {
  BatchController controller = begin();
  // Longer than the journal: bytes of it left behind would spoil the
  // committed text, which a reader demands to be exactly canonical.
  { std::ofstream(run() / "pending.json") << std::string(64 * 1024, '{'); }
  ASSERT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart)), "ok");
  EXPECT_TRUE(controller.writable);
  EXPECT_FALSE(std::filesystem::exists(run() / "pending.json"));
  EXPECT_EQ(read_batch_journal(run(), controller.binding).value().journal, controller.journal);
}

TEST_F(BatchWriter, ADraftThatIsNoRegularFileIsRefused) {
  BatchController controller = begin();
  // Something exists under the draft's name that can be opened but holds no file content, so the
  // writer has to look at the kind of file and not just at whether opening worked.
  ASSERT_EQ(::mkfifo((run() / "pending.json").c_str(), 0600), 0);
  const State before = controller.journal;
  EXPECT_EQ(message(append_batch_journal_action(controller, action::Pause{}, kStart)),
            "Command journal file invalid.");
  // The refusal counts as a failed durable step: the controller turns read-only while the
  // committed journal stays as it was.
  EXPECT_FALSE(controller.writable);
  EXPECT_EQ(read_batch_journal(run(), controller.binding).value().journal, before);
  // Starting over is refused because of the committed journal, whatever lies under the draft's
  // name.
  EXPECT_EQ(message(begin_batch_journal(run(), controller.binding, kStart)),
            "Batch journal already exists.");
}

TEST_F(BatchWriter, DeadlinesAreRecordedOnlyWhenOneHasPassed) {
  BatchController controller = begin();
  // No target is claimed yet, so no deadline is running and the later time alone is not worth an
  // event.
  EXPECT_EQ(message(observe_batch_deadlines(controller, kStart + 5)), "ok");
  EXPECT_EQ(controller.journal.events.size(), 1u);
  EXPECT_EQ(message(observe_batch_deadlines(controller, kStart - 1)), kBatchClockInvalid);
  // A time of 2 to the power of 53 is out of range here as well, and gets the same sentence as a
  // time before the last event.
  EXPECT_EQ(message(observe_batch_deadlines(controller, 9'007'199'254'740'992)),
            kBatchClockInvalid);

  // A claimed canary has a 30 s target deadline and a 90 s stage deadline.
  const std::string request = test_support::batch_request_id(0);
  ASSERT_TRUE(append_batch_journal_action(
      controller, action::BeginGrant{0, request, std::string(64, '9')}, kStart));
  // The grant is made for the request id and digest that `BeginGrant` has just recorded, so the
  // claim matches the outstanding request.
  const auto grant = test_support::verified_grant_for(controller.replay.state, 0, kStart, request,
                                                      std::string(64, '9'));
  ASSERT_EQ(message(append_batch_claim(controller, 0, grant, kStart)), "ok");
  const std::size_t claimed = controller.journal.events.size();
  // One second short of the target's deadline at `kStart + 30`: nothing is recorded.
  EXPECT_EQ(message(observe_batch_deadlines(controller, kStart + 29)), "ok");
  EXPECT_EQ(controller.journal.events.size(), claimed);
  // The deadline counts as passed at exactly 30 seconds, not one second later, and adds a single
  // event.
  EXPECT_EQ(message(observe_batch_deadlines(controller, kStart + 30)), "ok");
  ASSERT_EQ(controller.journal.events.size(), claimed + 1);
  const auto snapshot = policy::snapshot_batch_state(controller.replay.state);
  EXPECT_EQ(snapshot.phase, policy::batch::Phase::stopped);
  // The stop names the target's own deadline, since the stage still had 60 seconds to go.
  EXPECT_EQ(snapshot.stop->reason, policy::batch::StopReason::target_timeout);
  // Stopped: nothing more to observe.
  EXPECT_EQ(message(observe_batch_deadlines(controller, kStart + 200)), "ok");
  EXPECT_EQ(controller.journal.events.size(), claimed + 1);
}

TEST_F(BatchWriter, NextDispatchWaitsOnAnOutstandingRequestAndRecordsOnlyChanges) {
  BatchController controller = begin();
  // Only the canary may go: targets 1 and 2 belong to later stages, which wait for the earlier
  // one.
  EXPECT_EQ(next_batch_dispatch(controller, kStart + 1).value(), std::vector<std::size_t>{0});
  // Nothing changed with the clock's advance: nothing recorded, and the
  // controller's state is still the replay of its journal.
  EXPECT_EQ(controller.journal.events.size(), 1u);
  // A later time kept in the state but missing from the journal would break this equality, and a
  // reader would then rebuild a different state from the same run.
  EXPECT_EQ(controller.replay, replay_batch_journal(controller.journal).value());

  ASSERT_TRUE(append_batch_journal_action(
      controller, action::BeginGrant{0, test_support::batch_request_id(0), std::string(64, '9')},
      kStart + 2));
  const std::size_t begun = controller.journal.events.size();
  // Eighteen polls, from `kStart + 2` to `kStart + 19`: an outstanding request offers no target,
  // and asking repeatedly must not fill the limited journal.
  for (std::uint64_t t = kStart + 2; t < kStart + 20; ++t)
    EXPECT_TRUE(next_batch_dispatch(controller, t).value().empty());
  EXPECT_EQ(controller.journal.events.size(), begun);
  // `kStart` lies before the request recorded at `kStart + 2`, and a time that runs backwards is
  // an error, not an empty choice.
  EXPECT_EQ(message(next_batch_dispatch(controller, kStart)), kBatchClockOrCapacity);

  // The claimed target's deadline passing changes the run: that is recorded.
  const auto grant =
      test_support::verified_grant_for(controller.replay.state, 0, kStart + 20,
                                       test_support::batch_request_id(0), std::string(64, '9'));
  // Claimed at `kStart + 20`, so the 30 seconds of the target run out at `kStart + 50`.
  ASSERT_TRUE(append_batch_claim(controller, 0, grant, kStart + 20));
  const std::size_t claimed = controller.journal.events.size();
  // The target is running and its deadline is far off: there is nothing to dispatch and nothing to
  // record.
  EXPECT_TRUE(next_batch_dispatch(controller, kStart + 21).value().empty());
  EXPECT_EQ(controller.journal.events.size(), claimed);
  // Exactly at the deadline the answer is empty again, but this time the run stops, and that one
  // change is written as one event.
  EXPECT_TRUE(next_batch_dispatch(controller, kStart + 50).value().empty());
  EXPECT_EQ(controller.journal.events.size(), claimed + 1);
  EXPECT_EQ(policy::snapshot_batch_state(controller.replay.state).phase,
            policy::batch::Phase::stopped);

  // Set by hand in place of a failed write. Choosing a dispatch is refused on a read-only
  // controller, where observing deadlines merely does nothing.
  controller.writable = false;
  EXPECT_EQ(message(next_batch_dispatch(controller, kStart + 60)), kBatchReadOnly);
}

}  // namespace controller_test
}  // namespace
}  // namespace tessaline::terminal_batch_controller
