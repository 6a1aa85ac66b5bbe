// Batch storage and observation: the selection check, the run's keys and
// directory, this platform's storage, and the observation and status of
// writable and read-only controllers.
#include "src/governed/batch_broker/storage.h"

#include <gtest/gtest.h>

#include "src/governed/batch_controller/observation.h"
#include "tests/support/batch_journal.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_batch_broker {
namespace {
namespace storage_test {

namespace action = terminal_batch_controller::action;
namespace ptest = policy::testing;
using policy::batch::Phase;
using terminal_batch_controller::BatchController;
using test_support::message;

constexpr std::uint64_t kStart = 1'700'000'000;
const policy::Scope kScope{"tenant-1", "workspace-1"};

// Builds a valid selection anew on each call, so a test can spoil one field and leave the others
// good.
Selection selection() {
  return {ptest::numbered_uuid(0xde, 1), ptest::numbered_uuid(0xba, 1), std::string(64, 'e')};
}

// A valid selection yields the API path of its scope. Each refusal below spoils one input, except
// the first, which spoils window, scope and batch id together to show which is reported.
TEST(BatchStorage, SelectionCheckInOrder) {
  EXPECT_EQ(check_frozen_batch_selection("main", kScope, selection()).value(),
            "/api/terminal/tenants/tenant-1/workspaces/workspace-1");
  Selection upper = selection();
  upper.batch_id = "000000BA-0000-4000-8000-000000000001";
  // Window, scope and batch id are all wrong here, and the window's sentence wins, so the window
  // is checked before the other two.
  EXPECT_EQ(message(check_frozen_batch_selection("other", {"a b", "w"}, upper)),
            "Batch execution requires the main window.");
  // The batch id differs from a valid one only in its upper-case hex digits; the canonical
  // lower-case spelling is required.
  EXPECT_EQ(message(check_frozen_batch_selection("main", kScope, upper)),
            "Invalid frozen batch selection.");
  Selection bare = selection();
  // The same device UUID without its hyphens, which is refused although it names the same value.
  bare.device_id = "000000de000040008000000000000001";
  EXPECT_EQ(message(check_frozen_batch_selection("main", kScope, bare)),
            "Invalid frozen batch selection.");
  Selection digest = selection();
  // The right length and still hex digits, but upper case: the digest has one accepted spelling
  // too.
  digest.review_digest = std::string(64, 'E');
  EXPECT_EQ(message(check_frozen_batch_selection("main", kScope, digest)),
            "Invalid frozen batch selection.");
  EXPECT_EQ(message(check_frozen_batch_selection("main", {"a b", "w"}, selection())),
            "Invalid terminal scope.");
}

// The operation key identifies a run and the storage path its directory. Both depend on origin,
// scope, user and selection, but the review digest changes only the key.
TEST(BatchStorage, KeysAndDirectory) {
  const std::filesystem::path data = "/data";
  const auto key = batch_operation_key("https://api.example", kScope, "user-1", selection());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  // Slashes at the end of the origin do not count, so one server written in two ways cannot give
  // one batch two keys.
  EXPECT_EQ(batch_operation_key("https://api.example///", kScope, "user-1", selection()), key);
  const auto path = batch_storage_path(data, "https://api.example", kScope, "user-1", selection());
  ASSERT_TRUE(path);
  EXPECT_EQ(batch_storage_path(data, "https://api.example/", kScope, "user-1", selection()), path);
  // The layout is the data directory, `batch-journals-v1`, one component in between, and then the
  // batch id as the last name.
  EXPECT_EQ(path->parent_path().parent_path(), data / "batch-journals-v1");
  EXPECT_EQ(path->filename(), selection().batch_id);
  // Another review of the same batch: the same directory, another run.
  Selection other = selection();
  other.review_digest = std::string(64, 'a');
  EXPECT_EQ(batch_storage_path(data, "https://api.example", kScope, "user-1", other), path);
  EXPECT_NE(batch_operation_key("https://api.example", kScope, "user-1", other), key);
  // A different user gets a different directory for the same batch, so their journals never share
  // a path.
  EXPECT_NE(batch_storage_path(data, "https://api.example", kScope, "user-2", selection()), path);
  // Without a data directory there is no place for a journal, and the path is refused instead of
  // falling back to another one.
  EXPECT_EQ(message(batch_storage_path(std::nullopt, "o", kScope, "user-1", selection())),
            kNativeBatchStorageUnavailable);
  // A lone 0xff byte is not valid UTF-8, so no key can be made from this user id.
  EXPECT_EQ(message(batch_operation_key("o", kScope, "\xff", selection())), "Invalid batch scope.");
}

TEST(BatchStorage, ThisPlatformHasNone) {
  const auto binding = test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart);
  EXPECT_EQ(message(open_batch_storage("/data/batch-journals-v1/key/batch", binding)),
            kBatchStorageUnavailable);
  EXPECT_EQ(message(open_batch_storage("/a/b", binding)), kBatchStorageUnavailable);
  // The path is judged before the platform's refusal: `/a` lies directly under the root and `a/b`
  // is relative, while the well-formed `/a/b` above gets as far as the unavailable storage.
  EXPECT_EQ(message(open_batch_storage("/a", binding)), "Batch storage invalid.");
  EXPECT_EQ(message(open_batch_storage("a/b", binding)), "Batch storage invalid.");
  // Loading reports the missing storage even for `/a`, the path that opening calls invalid.
  EXPECT_EQ(message(load_batch_journal("/a", binding, kStart)), kBatchStorageUnavailable);
}

TEST(BatchStorage, ObservationOfWritableAndReadOnlyControllers) {
  test_support::TempDir dir;
  const auto binding = test_support::batch_binding(ptest::batch_plan({0, 1, 2}), kStart);
  // The controller that began the journal is the writable one; the one read back further down is
  // read-only.
  BatchController running =
      terminal_batch_controller::begin_batch_journal(dir.path() / "a" / "run", binding, kStart)
          .value();
  ASSERT_TRUE(terminal_batch_controller::append_batch_journal_action(
      running, action::BeginGrant{0, test_support::batch_request_id(0), std::string(64, '9')},
      kStart + 1));
  auto observed = terminal_batch_controller::observe_batch_journal(running);
  // Three events: the creation, the observation written ahead of each action, and the grant
  // request itself.
  EXPECT_EQ(observed.state_sequence, 3u);
  EXPECT_FALSE(observed.recovered);
  EXPECT_TRUE(observed.continuation_available);
  // One entry for each target. Only target 0 has a request that was begun and not yet claimed.
  EXPECT_EQ(observed.grant_request_pending, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(observed.snapshot, policy::snapshot_batch_state(running.replay.state));

  // The same run loaded from its journal can never continue.
  const BatchController recovered =
      terminal_batch_controller::read_batch_journal(running.directory, binding).value();
  observed = terminal_batch_controller::observe_batch_journal(recovered);
  EXPECT_TRUE(observed.recovered);
  EXPECT_FALSE(observed.continuation_available);
  EXPECT_EQ(observed.snapshot.phase, Phase::stopped);
  ASSERT_TRUE(observed.snapshot.stop);
  EXPECT_EQ(observed.snapshot.stop->reason, policy::batch::StopReason::uncertain);
  // Reading takes no clock, so the stop carries the time of the last recorded event, which is the
  // request at `kStart + 1`.
  EXPECT_EQ(observed.snapshot.stop->at, kStart + 1);
  EXPECT_FALSE(observed.snapshot.stop->target);
  // Target 0 had a request under way whose end nobody recorded, so its outcome is unknown. Target
  // 1 was never begun and has no outcome at all.
  EXPECT_EQ(observed.snapshot.targets[0].outcome, policy::batch::Outcome::unknown);
  EXPECT_FALSE(observed.snapshot.targets[1].outcome);
  // Launching is forbidden for every target, including those never begun, so a recovered run
  // cannot dispatch anything again.
  for (const auto& target : observed.snapshot.targets) EXPECT_TRUE(target.launch_forbidden);
  // Recovery does not clear the outstanding request: the observation still shows where the run was
  // interrupted.
  EXPECT_EQ(observed.grant_request_pending, (std::vector<bool>{true, false, false}));

  // A writable run that stopped: no continuation, not recovered.
  ASSERT_TRUE(terminal_batch_controller::append_batch_journal_action(running, action::Cancel{},
                                                                     kStart + 2));
  // `continuation_available` and `recovered` are separate facts: a cancelled run cannot continue,
  // yet its controller is still the one that wrote it.
  observed = terminal_batch_controller::observe_batch_journal(running);
  EXPECT_FALSE(observed.continuation_available);
  EXPECT_FALSE(observed.recovered);

  const terminal_batch::BatchStatus status = terminal_batch_controller::build_batch_status(running);
  EXPECT_EQ(status.actor_id, "user-1");
  EXPECT_EQ(status.device_id, ptest::numbered_uuid(0xde, 1));
  EXPECT_EQ(status.batch_id, ptest::numbered_uuid(0xba, 1));
  EXPECT_EQ(status.review_digest, test_support::kBatchJournalReviewDigest);
  EXPECT_EQ(status.plan, binding.record.request.plan);
  // The status carries the same observation that a direct call gives, next to the identity and
  // plan taken from the binding.
  EXPECT_EQ(status.observation, observed);
}

// A run whose targets have all passed has nothing uncertain left, so reading it back must not turn
// it into a stopped one as it does an unfinished run.
TEST(BatchStorage, ReadOnlyCompleteRunIsShownAsItIs) {
  test_support::TempDir dir;
  const policy::batch::Plan plan = ptest::batch_plan({0, 1, 2});
  Broker broker;
  auto job = launch_batch_job(
                 broker, "k",
                 terminal_batch_controller::begin_batch_journal(
                     dir.path() / "a" / "run", test_support::batch_binding(plan, kStart), kStart)
                     .value())
                 .value();
  // Each target is registered, launched and finished before the next one, because the plan puts
  // the three into successive stages. The time moves on by one second with each target and never
  // goes back.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto handle =
        register_batch_child(*job, i, std::make_shared<std::atomic<bool>>(false), kStart + i)
            .value();
    ASSERT_EQ(test_support::launch_batch_target(handle, kStart + i), "ok");
    finish_batch_target(*job, i, test_support::batch_grant_id(handle),
                        test_support::passing_report(plan.targets[i]), kStart + i);
  }
  const BatchController recovered =
      terminal_batch_controller::read_batch_journal(dir.path() / "a" / "run",
                                                    test_support::batch_binding(plan, kStart))
          .value();
  const auto observed = terminal_batch_controller::observe_batch_journal(recovered);
  EXPECT_EQ(observed.snapshot.phase, Phase::complete);
  // The observation equals the plain snapshot of the replayed state: no stop for uncertainty has
  // been laid over it.
  EXPECT_EQ(observed.snapshot, policy::snapshot_batch_state(recovered.replay.state));
  EXPECT_TRUE(observed.recovered);
  // Complete also means that nothing is left to continue, whoever holds the controller.
  EXPECT_FALSE(observed.continuation_available);
}

}  // namespace storage_test
}  // namespace
}  // namespace tessaline::terminal_batch_broker
