// The storage worker of terminal_recording_storage: the default view of a
// workspace that never recorded, the refusal of a directory that cannot be
// examined, policy / hold / clean-up over recordings written by the
// product's writer, and the account and clock checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json.h"
#include "tests/support/json_members.h"
#include "tests/terminal/session/recording_task_fixture.h"

namespace tessaline::terminal::recording_commands {
namespace {
namespace recording_commands_storage_task_test {

namespace fs = std::filesystem;
using recording_testing::message;
using recording_testing::recording_uuid;
using recording_testing::RecordingWorld;

constexpr std::uint64_t kDayMs = 86'400'000;

// Takes an unsigned count of milliseconds since the epoch, so it has no natural way to express an
// earlier instant; the epoch test builds that one directly.
std::chrono::system_clock::time_point at_ms(std::uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// A wall clock that always reads `at`.
class FixedWallClock final : public Clock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point at) : at_(at) {}
  // Steady time stands still at its starting point; the wall time is the one these tests choose.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::chrono::system_clock::time_point wall_now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

FixedWallClock fixed_clock(std::uint64_t ms) {
  return FixedWallClock(at_ms(ms));
}

// The default clock is a temporary that lives until the end of the full expression holding the
// call, so the worker may use it while it runs but must not keep it. It reads 1'700'000'000'000,
// the same instant as the `created_ms` expected of a recording made without an explicit time.
Result<Json> run(RecordingWorld& w, const StorageAction& action,
                 const Clock& clock = fixed_clock(1'700'000'000'000)) {
  return recording_storage_worker(w.inputs, action, clock);
}

using test_support::member_names;

TEST(StorageTask, NeverRecordedReadAnswersTheDefaultViewAndTouchesNothing) {
  RecordingWorld w;
  w.inputs.local_offline = true;
  auto view = run(w, StorageRead{});
  ASSERT_TRUE(view) << message(view);
  // The whole text is compared, member order included. The quotas are 4 GiB for the workspace and
  // 1 GiB for one recording.
  EXPECT_EQ(view->dump(),
            R"({"policy":{"raw_retention_days":30,"metadata_retention_days":365,)"
            R"("workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824},)"
            R"("used_bytes":0,"file_count":0,"metadata":{},"recordings":[],)"
            R"("metadata_limit":1024,"cleanup":"explicit","local_offline":true})");
  EXPECT_FALSE(fs::exists(w.inputs.data_directory));
}

// The mended fault: only absence means "never recorded"; a directory that
// exists but cannot be examined must not answer a view of zero use.
TEST(StorageTask, UnexaminableDirectoryIsUnavailableNotEmpty) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& recordings_root, const fs::path& scope_dir);
  };
  const Case cases[] = {
      {"a file where the recordings root should be",
       [](const fs::path& root, const fs::path&) {
         // With a regular file in the place of a directory, resolving a path below it fails with
         // ENOTDIR rather than ENOENT, so a check that lumps the two together would take this for
         // absence.
         test_support::write_file(root, std::vector<std::uint8_t>{1});
       }},
      {"a link loop at the workspace directory",
       [](const fs::path& root, const fs::path& dir) {
         fs::create_directories(root);
         // The link's relative target is its own name, so following it never ends and fails with
         // ELOOP. The root has to exist first to hold the link.
         fs::create_symlink(dir.filename(), dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWorld w;
    fs::create_directories(w.inputs.data_directory);
    c.plant(w.inputs.data_directory / "terminal-recordings", w.recordings_dir());
    EXPECT_EQ(message(run(w, StorageRead{})), "Recording storage unavailable.");
    // A refused read must not leave a key directory behind either.
    EXPECT_FALSE(fs::exists(w.inputs.data_directory / "terminal-keys"));
  }
  // A dangling link is absence, seen through the link.
  RecordingWorld w;
  fs::create_directories(w.recordings_dir().parent_path());
  fs::create_symlink("elsewhere", w.recordings_dir());
  EXPECT_TRUE(run(w, StorageRead{}));
}

TEST(StorageTask, OnlyAPolicyMayCreateTheKey) {
  RecordingWorld w;
  // The directory exists but no key does, which differs from a workspace that never recorded: here
  // a read fails instead of answering the default view.
  fs::create_directories(w.recordings_dir());
  const char* missing = "Recording key missing; restore the OS credential store.";
  EXPECT_EQ(message(run(w, StorageRead{})), missing);
  EXPECT_EQ(message(run(w, StorageHold{recording_uuid(1), true})), missing);
  EXPECT_EQ(message(run(w, StorageCleanup{})), missing);

  RecordingWorld fresh;
  // All four values differ from the defaults (7 and 90 days, 2 GiB and 512 MiB), so a view that
  // fell back to the defaults would be noticed.
  const StoragePolicy policy{7, 90, 2'147'483'648, 536'870'912};
  auto view = run(fresh, StorageSetPolicy{policy});
  ASSERT_TRUE(view) << message(view);
  // The order differs from the default view's: here "cleanup" comes before "metadata_limit", there
  // after it. Code that compares the dumped text has to allow for both.
  EXPECT_EQ(member_names(*view),
            (std::vector<std::string>{"policy", "used_bytes", "file_count", "metadata",
                                      "recordings", "cleanup", "metadata_limit", "local_offline"}));
  EXPECT_EQ((*view)["policy"], records::write_json(policy));
  // A separate run reads the policy back, so it must have been stored and not merely echoed by the
  // run that set it.
  auto read = run(fresh, StorageRead{});
  ASSERT_TRUE(read) << message(read);
  EXPECT_EQ((*read)["policy"], records::write_json(policy));
  EXPECT_FALSE(read->contains("outcome"));
}

TEST(StorageTask, PolicyLimitsAreTheStorageIndexs) {
  RecordingWorld w;
  // Each row breaks one rule: no days of raw retention, one day above 36'500, one byte below the 1
  // MiB workspace minimum, and a 2 MiB recording quota in a 1 MiB workspace.
  const StoragePolicy refused[] = {
      {0, 365, 4'294'967'296, 1'073'741'824},
      {30, 36'501, 4'294'967'296, 1'073'741'824},
      {30, 365, 1'048'575, 4096},
      {30, 365, 1'048'576, 2'097'152},  // recording quota above the workspace's
  };
  for (const StoragePolicy& policy : refused)
    EXPECT_EQ(message(run(w, StorageSetPolicy{policy})),
              "Recording storage policy is outside supported limits.");
  // The accepted counterpart of the rows above: 1 day, 36'500 days and 1'048'576 bytes lie exactly
  // on the limits, which are therefore inclusive.
  EXPECT_TRUE(run(w, StorageSetPolicy{{1, 36'500, 1'048'576, 4096}}));
}

TEST(StorageTask, HoldsAndShowsRecordings) {
  RecordingWorld w;
  w.record_output(recording_uuid(1), {"abc", "def"}, true);
  auto held = run(w, StorageHold{recording_uuid(1), true});
  ASSERT_TRUE(held) << message(held);
  EXPECT_EQ((*held)["file_count"], 1);
  // Use is counted as the size of the file on disk, not as the six bytes of output recorded in it.
  EXPECT_EQ((*held)["used_bytes"], fs::file_size(w.file_of(recording_uuid(1))));
  ASSERT_EQ((*held)["recordings"].size(), 1u);
  const Json& entry = (*held)["recordings"][0];
  EXPECT_EQ(entry["recording_id"], recording_uuid(1));
  EXPECT_EQ(entry["session_id"], w.inputs.binding.session_id);
  EXPECT_EQ(entry["created_ms"], 1'700'000'000'000);
  EXPECT_EQ(entry["hold"], true);
  // The hold shows in two places, in the recording's entry and in the metadata keyed by its id.
  EXPECT_EQ((*held)["metadata"][recording_uuid(1)]["hold"], true);
  EXPECT_EQ(message(run(w, StorageHold{"not-a-uuid", true})), "Recording identity invalid.");
  auto released = run(w, StorageHold{recording_uuid(1), false});
  ASSERT_TRUE(released) << message(released);
  EXPECT_EQ((*released)["recordings"][0]["hold"], false);
}

TEST(StorageTask, CleanupRemovesExpiredUnheldRecordingsAndReportsLast) {
  RecordingWorld w;
  const std::uint64_t created = 1'700'000'000'000;
  w.record_output(recording_uuid(1), {"old"}, true, created);
  w.record_output(recording_uuid(2), {"held"}, true, created);
  w.record_output(recording_uuid(3), {"open"}, false, created);
  // This run uses the default clock, which reads the creation time, so the hold is in place before
  // any retention has passed.
  ASSERT_TRUE(run(w, StorageHold{recording_uuid(2), true}));
  // No policy was set, so the default 30 days apply and at 31 days all three recordings are past
  // them. Only the first goes: the second is held and the third was never completed, hence 1
  // removed and 2 preserved.
  auto cleaned = run(w, StorageCleanup{}, fixed_clock(created + 31 * kDayMs));
  ASSERT_TRUE(cleaned) << message(cleaned);
  EXPECT_EQ(member_names(*cleaned).back(), "outcome");
  EXPECT_EQ((*cleaned)["outcome"], (Json{{"removed", 1}, {"preserved", 2}}));
  EXPECT_FALSE(fs::exists(w.file_of(recording_uuid(1))));
  EXPECT_TRUE(fs::exists(w.file_of(recording_uuid(2))));
  EXPECT_TRUE(fs::exists(w.file_of(recording_uuid(3))));
  EXPECT_EQ((*cleaned)["file_count"], 2);
}

TEST(StorageTask, ClockBeforeTheEpochIsRefused) {
  RecordingWorld w;
  w.record_output(recording_uuid(1), {"x"}, true);
  // One second before the epoch has no value as an unsigned count of milliseconds. The clean-up
  // must fail rather than wrap to a huge time, at which every recording would look expired.
  const FixedWallClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
  EXPECT_EQ(message(run(w, StorageCleanup{}, before)), "Recording clock unavailable.");
  EXPECT_TRUE(fs::exists(w.file_of(recording_uuid(1))));

  // The epoch itself is still accepted, as 0.
  EXPECT_EQ(*unix_millis(at_ms(0)), 0u);
  // Parts of a millisecond are cut off, not rounded: 123'999'999 ns past the second gives 123 ms,
  // not 124. Building the time point from nanoseconds needs a system clock that counts that
  // finely.
  EXPECT_EQ(*unix_millis(std::chrono::system_clock::time_point(
                std::chrono::nanoseconds(1'700'000'000'123'999'999))),
            1'700'000'000'123u);
}

TEST(StorageTask, AccountChangeEndsTheTaskBeforeAnythingIsRead) {
  RecordingWorld w;
  // The shared generation moves on after the inputs were made, as when the account changes under a
  // waiting task.
  w.generation->store(4);
  EXPECT_EQ(message(run(w, StorageRead{})), "Terminal account session changed.");
  EXPECT_EQ(message(run(w, StorageSetPolicy{{7, 90, 2'147'483'648, 536'870'912}})),
            "Terminal account session changed.");
  // The policy change could otherwise have created the key and its directories, so the missing
  // data directory shows that the account check comes before any write.
  EXPECT_FALSE(fs::exists(w.inputs.data_directory));
}

}  // namespace recording_commands_storage_task_test
}  // namespace
}  // namespace tessaline::terminal::recording_commands
