/*
 * Exercises the policy, status, holds, quotas and retention clean-up of one scope's recording
 * storage against real files in a ScopeDir. A locked storage pairs the index in memory with the
 * directory on disk; tests that care what was committed let it go and open it afresh. The clean-up
 * is given its time and an account check as arguments, so ages are exact to the millisecond and an
 * account change can be placed at a chosen check. The last tests use AtStep to run code inside a
 * chosen file step and as_another_holder to commit from there through a second lock holder, which
 * works only while the first has let the lock go.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>

#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::capture_storage {
namespace {
namespace storage_policy_test {

using capture_records::WrapBinding;
using storage_testing::binding_for;
using storage_testing::message;
using storage_testing::ScopeDir;
using storage_testing::uuid_number;

// A fixed time in milliseconds, so no result depends on the day the tests run.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// Must equal the raw retention of new_store_policy, 30 days: clean-up tests that set no policy of
// their own put recordings exactly on this boundary.
constexpr std::uint64_t kRaw = 30 * kDayMs;

// Gives a file a size without writing its bytes: it is created or emptied first, then extended by
// truncate, and the extension reads as zeros. It suits tests where only size and number of files
// matter. A failed ASSERT here leaves this helper only, not the calling test.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(StoragePolicy, Limits) {
  // Each case changes a fresh copy of the accepted defaults, so no change carries over into the
  // next case.
  const StoragePolicy base = new_store_policy();
  auto with = [&](auto change) {
    StoragePolicy p = base;
    change(p);
    return message(check_storage_policy_limits(p));
  };
  const char* bad = "Recording storage policy is outside supported limits.";
  EXPECT_EQ(with([](StoragePolicy&) {}), "ok");
  EXPECT_EQ(with([](StoragePolicy& p) { p.raw_retention_days = 0; }), bad);
  EXPECT_EQ(with([](StoragePolicy& p) { p.raw_retention_days = 36'500; }), "ok");
  EXPECT_EQ(with([](StoragePolicy& p) { p.raw_retention_days = 36'501; }), bad);
  EXPECT_EQ(with([](StoragePolicy& p) { p.metadata_retention_days = 0; }), bad);
  EXPECT_EQ(with([](StoragePolicy& p) { p.metadata_retention_days = 1; }), "ok");
  EXPECT_EQ(with([](StoragePolicy& p) { p.workspace_quota_bytes = 1'048'575; }), bad);
  // Both quotas go down together: the default recording quota of 1,073,741,824 bytes would exceed
  // a workspace of 1,048,576, a relation the last case refuses. Equal quotas are accepted.
  EXPECT_EQ(with([](StoragePolicy& p) {
              p.workspace_quota_bytes = 1'048'576;
              p.recording_quota_bytes = 1'048'576;
            }),
            "ok");
  // One byte above the default of 4,294,967,296, which the unchanged policy shows to be accepted;
  // the recording quota two lines down is likewise one byte above its default.
  EXPECT_EQ(with([](StoragePolicy& p) { p.workspace_quota_bytes = 4'294'967'297ULL; }), bad);
  EXPECT_EQ(with([](StoragePolicy& p) { p.recording_quota_bytes = 4'095; }), bad);
  EXPECT_EQ(with([](StoragePolicy& p) { p.recording_quota_bytes = 1'073'741'825ULL; }), bad);
  // Each value is within its own range here; the refusal comes from the recording quota being one
  // byte larger than the workspace quota.
  EXPECT_EQ(with([](StoragePolicy& p) {
              p.workspace_quota_bytes = 2'000'000;
              p.recording_quota_bytes = 2'000'001;
            }),
            bad);
}

TEST(StoragePolicy, EmptyStoreStatusAndPolicyChange) {
  ScopeDir s;
  LockedStorage storage = s.open();
  // Comparing the dumped text pins the order of the fields as well as their values.
  EXPECT_EQ(recording_storage_status(storage)->dump(),
            R"({"policy":{"raw_retention_days":30,"metadata_retention_days":365,)"
            R"("workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824},)"
            R"("used_bytes":0,"file_count":0,"metadata":{},"recordings":[],)"
            R"("cleanup":"explicit","metadata_limit":1024})");
  StoragePolicy refused{30, 365, 2'000'000, 3'000'000};
  EXPECT_EQ(message(set_recording_storage_policy(storage, refused)),
            "Recording storage policy is outside supported limits.");
  // A refused policy must change neither the state in memory nor the disk. The missing index file
  // also shows that asking an empty store for its status wrote nothing.
  EXPECT_EQ(storage.state.policy, new_store_policy());
  EXPECT_FALSE(std::filesystem::exists(s.dir / "storage.vmeta"));
  const StoragePolicy changed{7, 8, 2'000'000, 10'000};
  ASSERT_TRUE(set_recording_storage_policy(storage, changed));
  EXPECT_TRUE(std::filesystem::exists(s.dir / "storage.vmeta"));
  EXPECT_EQ((*recording_storage_status(storage))["policy"].dump(),
            R"({"raw_retention_days":7,"metadata_retention_days":8,)"
            R"("workspace_quota_bytes":2000000,"recording_quota_bytes":10000})");
}

TEST(StoragePolicy, StatusDescribesIndexedAndUnindexedFiles) {
  ScopeDir s;
  s.write_recording(uuid_number(1), 100, true);
  s.write_recording(uuid_number(2), 200, false);
  // Counts toward used_bytes and file_count through its extension, yet is not listed as a
  // recording, since its name is no recording id. The .txt file below counts nowhere.
  test_support::write_file(s.dir / "notes.vrec", std::vector<std::uint8_t>(7, 1));
  test_support::write_file(s.dir / "other.txt", std::vector<std::uint8_t>(5, 1));
  LockedStorage storage = s.open();
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(1)), 100));
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), true));
  // An entry without a file: it appears under "metadata" but not under "recordings", which is why
  // both have two members though they describe different ids.
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(9)), 900));
  auto status = recording_storage_status(storage);
  ASSERT_TRUE(status) << message(status);
  // The sizes of the two recordings are read from disk because their encoded length is not fixed
  // here; the 7 is notes.vrec.
  const std::uint64_t expected_bytes = std::filesystem::file_size(s.file_of(uuid_number(1))) +
                                       std::filesystem::file_size(s.file_of(uuid_number(2))) + 7;
  EXPECT_EQ((*status)["used_bytes"], expected_bytes);
  EXPECT_EQ((*status)["file_count"], 3);
  const Json& recordings = (*status)["recordings"];
  ASSERT_EQ(recordings.size(), 2u);
  for (const Json& item : recordings) {
    const std::string id = item["recording_id"];
    EXPECT_EQ(item["session_id"], test_support::kSessionId);
    EXPECT_EQ(item["hold"], id == uuid_number(1));
    // 100 was registered in the index, while 200 can only come from the second file itself, which
    // has no entry.
    EXPECT_EQ(item["created_ms"], id == uuid_number(1) ? 100 : 200);
  }
  // Unindexed files are described but not adopted.
  EXPECT_EQ((*status)["metadata"].size(), 2u);
  EXPECT_EQ((*status)["metadata"][uuid_number(9)].dump(),
            R"({"session_id":")" + std::string(test_support::kSessionId) +
                R"(","created_ms":900,"hold":false,"deleted_ms":null})");
  EXPECT_FALSE(storage.state.records.contains(uuid_number(2)));
}

TEST(StoragePolicy, Holds) {
  ScopeDir s;
  s.write_recording(uuid_number(1), 100, true);
  LockedStorage storage = s.open();
  EXPECT_EQ(message(set_recording_hold(storage, "not-a-uuid", true)),
            "Recording identity invalid.");
  // No entry and no file: the reader's own sentence.
  EXPECT_EQ(message(set_recording_hold(storage, uuid_number(5), true)),
            "Recording file unavailable.");
  // An unindexed file is adopted, then held; releasing works the same way.
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), true));
  EXPECT_TRUE(storage.state.records.at(uuid_number(1)).hold);
  // Holding what is already held succeeds, so a caller need not look at the state first.
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), true));
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), false));
  // A mark whose file still exists is cleared by a hold.
  storage.state.records.at(uuid_number(1)).deleted_ms = 5;
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), true));
  EXPECT_FALSE(storage.state.records.at(uuid_number(1)).deleted_ms);
  // Marked and gone.
  storage.state.records.at(uuid_number(1)).deleted_ms = 5;
  // The same mark that a hold cleared above is final once the file is gone: even releasing is
  // refused.
  std::filesystem::remove(s.file_of(uuid_number(1)));
  EXPECT_EQ(message(set_recording_hold(storage, uuid_number(1), false)),
            "Recording has already been deleted.");
}

TEST(RecordingQuota, Bounds) {
  ScopeDir s;
  LockedStorage storage = s.open();
  ASSERT_TRUE(set_recording_storage_policy(storage, {30, 365, 1'048'576, 10'000}));
  // Uses 1,000,000 of the 1,048,576 workspace bytes, which leaves room for exactly 48,576 more.
  sparse_file(s.file_of(uuid_number(1)), 1'000'000);
  const char* file_full = "Recording file quota reached; capture is incomplete.";
  const char* workspace_full =
      "Recording workspace quota reached; capture is incomplete. Held recordings are preserved.";
  // `after` is the recording's size once the bytes are added. It is passed separately from
  // `added`, so a case can cross the file quota or the workspace quota alone. With UINT64_MAX an
  // unchecked sum would wrap, 1,000,000 + UINT64_MAX giving 999,999, and appear to fit; it must be
  // refused as invalid instead.
  const struct {
    std::uint64_t added;
    bool new_file;
    std::uint64_t after;
    const char* expected;
  } cases[] = {
      {100, true, 10'000, "ok"},
      {100, true, 10'001, file_full},
      {48'576, false, 1'048'576, file_full},
      {48'576, false, 5'000, "ok"},            // total exactly the workspace quota
      {48'577, false, 5'000, workspace_full},  // one byte more
      {UINT64_MAX, false, 1, "Recording storage byte count invalid."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(check_recording_quota(storage, c.added, c.new_file, c.after)), c.expected)
        << c.added << " " << c.after;
}

TEST(RecordingQuota, FileCountLimit) {
  ScopeDir s;
  LockedStorage storage = s.open();
  // Ids 0 to 255 fill the directory to its limit with empty files, so no byte quota can interfere.
  for (int i = 0; i < 256; ++i) sparse_file(s.file_of(uuid_number(i)), 0);
  // At the limit an existing recording may still grow; only a new file, which would be the 257th,
  // is refused.
  EXPECT_EQ(message(check_recording_quota(storage, 10, false, 10)), "ok");
  EXPECT_EQ(message(check_recording_quota(storage, 10, true, 10)),
            "Recording workspace quota reached; capture is incomplete. Held recordings are "
            "preserved.");
  // Past the limit the scan itself fails, so even an append to an existing file and the status are
  // refused, with a different message from the quota's.
  sparse_file(s.file_of(uuid_number(256)), 0);
  EXPECT_EQ(message(check_recording_quota(storage, 10, false, 10)),
            "Recording storage exceeds the 256-file limit.");
  EXPECT_EQ(message(recording_storage_status(storage)),
            "Recording storage exceeds the 256-file limit.");
  // The file goes first so that a directory can take its name. A directory named like a recording
  // is an error for the scan, not an entry to skip.
  std::filesystem::remove(s.file_of(uuid_number(256)));
  std::filesystem::create_directory(s.file_of(uuid_number(256)));
  EXPECT_EQ(message(scan_recording_files(storage)), "Recording storage file type invalid.");
}

// A scope with the account check the clean-up calls while it runs. `account` captures `this` and
// reads `generation` at each call, so a copied or moved Cleanup would still read the object it was
// made in.
struct Cleanup {
  ScopeDir s;
  std::uint64_t generation = 7;
  AccountGeneration account = [this] { return generation; };

  // 7 is the generation the run expects; once `account` answers anything else, the run stops with
  // an error.
  Result<Json> run(LockedStorage& storage, std::uint64_t now) {
    return cleanup_recording_storage(storage, now, account, 7);
  }
};

TEST(RetentionCleanup, RawRetentionBoundary) {
  Cleanup c;
  c.s.write_recording(uuid_number(1), kNow - kRaw, true);      // exactly due
  c.s.write_recording(uuid_number(2), kNow - kRaw + 1, true);  // one ms early
  // The times are unsigned: a plain kNow - (kNow + 5) would wrap to an enormous age and make this
  // recording look long overdue.
  c.s.write_recording(uuid_number(3), kNow + 5, true);         // in the future
  c.s.write_recording(uuid_number(4), 1, false);               // incomplete, ancient
  // Ancient, its end event cut by a writer that died during the append: it
  // reads as incomplete, and is kept as such.
  c.s.write_recording(uuid_number(5), 1, true);
  const auto torn = c.s.file_of(uuid_number(5));
  std::filesystem::resize_file(torn, std::filesystem::file_size(torn) - 3);
  test_support::write_file(c.s.dir / "notes.vrec", std::vector<std::uint8_t>(3, 0));
  {
    // The block ends this storage before the reopening below, so the last assertions see what was
    // committed and not this object's memory.
    LockedStorage storage = c.s.open();
    auto outcome = c.run(storage, kNow);
    ASSERT_TRUE(outcome) << message(outcome);
    // The five preserved are recordings 2 to 5 and notes.vrec, which is counted although it is no
    // recording.
    EXPECT_EQ(outcome->dump(), R"({"removed":1,"preserved":5})");
  }
  EXPECT_FALSE(std::filesystem::exists(c.s.file_of(uuid_number(1))));
  for (int kept : {2, 3, 4, 5})
    EXPECT_TRUE(std::filesystem::exists(c.s.file_of(uuid_number(kept))));
  EXPECT_TRUE(std::filesystem::exists(c.s.dir / "notes.vrec"));
  // Committed: a fresh open sees the mark and the adopted entries.
  LockedStorage again = c.s.open();
  // Recording 1 keeps its entry, now marked as deleted, and 2 to 5 were adopted; notes.vrec gets
  // no entry.
  EXPECT_EQ(again.state.records.size(), 5u);
  EXPECT_EQ(again.state.records.at(uuid_number(1)).deleted_ms, kNow);
}

TEST(RetentionCleanup, HoldsAndMetadataRetention) {
  Cleanup c;
  c.s.write_recording(uuid_number(1), 1000, true);
  LockedStorage storage = c.s.open();
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), true));
  // Registered but never written, and a future reference time.
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(2)), 1000));
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(3)), kNow + 1));
  // The first millisecond at which an entry dated 1000 has reached the 365 days of metadata
  // retention. It is still far below kNow, so the entry dated kNow + 1 lies in the future for
  // these runs.
  const std::uint64_t late = 1000 + 365 * kDayMs;
  EXPECT_EQ(c.run(storage, late - 1)->dump(), R"({"removed":0,"preserved":1})");
  EXPECT_TRUE(storage.state.records.contains(uuid_number(2)));
  // Entry 2 is dropped in this run while "removed" stays 0: the count is of recording files, not
  // of index entries. Entry 1 is just as old, but its hold keeps both file and entry.
  EXPECT_EQ(c.run(storage, late)->dump(), R"({"removed":0,"preserved":1})");
  EXPECT_FALSE(storage.state.records.contains(uuid_number(2)));
  EXPECT_TRUE(storage.state.records.contains(uuid_number(3)));
  EXPECT_TRUE(storage.state.records.contains(uuid_number(1)));
  EXPECT_TRUE(std::filesystem::exists(c.s.file_of(uuid_number(1))));
  // Released: the next cleanup deletes it; its entry goes a year later.
  ASSERT_TRUE(set_recording_hold(storage, uuid_number(1), false));
  EXPECT_EQ(c.run(storage, late)->dump(), R"({"removed":1,"preserved":0})");
  // The entry outlives its file although its creation is already 365 days back: once deleted, the
  // period runs from the deletion mark, so it ends at late + 365 days.
  EXPECT_EQ(storage.state.records.at(uuid_number(1)).deleted_ms, late);
  EXPECT_EQ(c.run(storage, late + 365 * kDayMs)->dump(), R"({"removed":0,"preserved":0})");
  EXPECT_FALSE(storage.state.records.contains(uuid_number(1)));
}

TEST(RetentionCleanup, AccountChangeStopsTheRun) {
  Cleanup c;
  c.s.write_recording(uuid_number(1), 1, true);
  c.s.write_recording(uuid_number(2), 1, true);
  LockedStorage storage = c.s.open();
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(9)), 1));
  // The account changes after the first deletion's second check.
  int checks = 0;
  // Answers 7 for the first two checks and 8 from the third on. The number depends on how often
  // the clean-up checks per deletion and must follow if that changes.
  c.account = [&] { return ++checks > 2 ? 8u : 7u; };
  EXPECT_EQ(message(c.run(storage, kNow)), "Terminal account session changed during cleanup.");
  int remaining = 0;
  // Which of the two goes first is left open, so the survivors are only counted. The deletion
  // already made is not undone when the run fails.
  for (int i : {1, 2}) remaining += std::filesystem::exists(c.s.file_of(uuid_number(i)));
  EXPECT_EQ(remaining, 1);
  // No metadata retention ran: the unwritten entry stays.
  EXPECT_TRUE(storage.state.records.contains(uuid_number(9)));
  // Here the account differs from the very first check.
  c.account = [] { return 8u; };
  EXPECT_EQ(message(c.run(storage, kNow)), "Terminal account session changed during cleanup.");
}

TEST(RetentionCleanup, ForeignRecordingIsPreserved) {
  Cleanup c;
  WrapBinding foreign = binding_for(uuid_number(1));
  // Both files are built with the scope's own key, so it is the binding that sets them apart: one
  // names another workspace, the other a recording id that differs from its file name.
  foreign.workspace_id = "another";
  test_support::write_file(c.s.file_of(uuid_number(1)),
                           storage_testing::recording_bytes(c.s.key, foreign, 1, true));
  // Named for another recording than its binding.
  test_support::write_file(
      c.s.file_of(uuid_number(2)),
      storage_testing::recording_bytes(c.s.key, binding_for(uuid_number(3)), 1, true));
  LockedStorage storage = c.s.open();
  EXPECT_EQ(c.run(storage, kNow)->dump(), R"({"removed":0,"preserved":2})");
  // Files that do not belong are not adopted into the index either.
  EXPECT_TRUE(storage.state.records.empty());
}

// A file layer that runs `meanwhile` once, just before the `occurrence`-th
// step of `op` on a file named `name`.
struct AtStep {
  platform::file_io::FileOp op;
  std::string name;
  int occurrence = 1;
  std::function<void()> meanwhile;
  // Counts matching steps only. Setting it back to 0 arms the seam for another run.
  int seen = 0;
  // The callback holds `this`, so an AtStep must stay where it was built and outlive any storage
  // that uses its `io`.
  platform::file_io::FileIo io{[this](const platform::file_io::FileStep& step) {
    // The order of the tests matters: the path is checked for null before it is read, and `seen`
    // goes up only once operation and name both match. Comparing with == makes `meanwhile` run
    // once, not at every later match.
    if (step.op == op && step.path != nullptr && step.path->filename() == name &&
        ++seen == occurrence)
      meanwhile();
    return platform::file_io::Fault{};
  }};
};

// Another holder of the lock, as a second command or a capture's writer
// would be: it waits no longer than a racing clock allows, so a lock still
// held by the clean-up makes it busy at once.
template <class F>
std::string as_another_holder(const ScopeDir& s, F change) {
  // Works on a copy of the scope's context, which lacks the seam's file layer, so the steps taken
  // here are not counted and cannot start `meanwhile` again. A failure comes back as text for the
  // caller to compare with "ok", and `other` ends on return, before the interrupted step goes on.
  storage_testing::RacingClock racing;
  StorageContext context = s.context;
  context.clock = &racing;
  auto other = open_recording_storage(context);
  if (!other) return message(other);
  return message(change(*other));
}

// The clean-up decrypts each candidate with the lock let go, so a capture's
// writer is never kept waiting on it; whatever another holder commits
// meanwhile is what the clean-up goes by, and none of it is lost to the
// clean-up's own commits.
TEST(RetentionCleanup, ChangesWhileACandidateIsReadAreKept) {
  using platform::file_io::FileOp;
  const std::string candidate = uuid_number(1) + ".vrec";
  // While the candidate is read; after it was read, as the lock is taken again.
  const auto reading = [&] { return std::tuple(FileOp::open_read, candidate, 1); };
  // The 2 counts from the seam's own opening of the storage, so it must be adjusted if opening or
  // retaking the lock comes to check the lock file's status more or less often.
  const auto read = [&] { return std::tuple(FileOp::status, std::string(kLockName), 2); };
  // `change` is what the other holder commits at the step `at`; `outcome` is the dumped answer of
  // the interrupted clean-up, and `check` looks at the index after both have finished.
  struct Case {
    const char* name;
    std::tuple<FileOp, std::string, int> at;
    std::function<Result<void>(Cleanup&, LockedStorage&)> change;
    const char* outcome;
    bool file_kept;
    std::function<void(const State&)> check;
  };
  const Case cases[] = {
      {"a hold", reading(),
       [](Cleanup&, LockedStorage& other) {
         return set_recording_hold(other, uuid_number(1), true);
       },
       R"({"removed":0,"preserved":1})", true,
       [](const State& state) {
         EXPECT_TRUE(state.records.at(uuid_number(1)).hold);
         EXPECT_FALSE(state.records.at(uuid_number(1)).deleted_ms);
       }},
      {"a longer retention", reading(),
       [](Cleanup&, LockedStorage& other) {
         StoragePolicy policy = other.state.policy;
         // The candidate is exactly 30 days old, so one more day means it is no longer due when
         // the clean-up decides.
         policy.raw_retention_days = 31;
         return set_recording_storage_policy(other, policy);
       },
       R"({"removed":0,"preserved":1})", true,
       [](const State& state) { EXPECT_EQ(state.policy.raw_retention_days, 31u); }},
      {"a new recording registered", reading(),
       [](Cleanup&, LockedStorage& other) {
         // The clean-up's own commit of the deletion mark must not overwrite this entry with the
         // index it had read earlier.
         return register_recording_metadata(other, binding_for(uuid_number(2)), kNow);
       },
       R"({"removed":1,"preserved":0})", false,
       [](const State& state) {
         EXPECT_TRUE(state.records.contains(uuid_number(2)));
         EXPECT_EQ(state.records.at(uuid_number(1)).deleted_ms, kNow);
       }},
      {"another clean-up removed it", read(),
       [](Cleanup& c, LockedStorage& other) -> Result<void> {
         // A complete second run inside the first. It deletes and marks the file, so the outer
         // run, which removed nothing itself, reports it as preserved.
         TRY(c.run(other, kNow));
         return {};
       },
       R"({"removed":0,"preserved":1})", false,
       [](const State& state) { EXPECT_EQ(state.records.at(uuid_number(1)).deleted_ms, kNow); }},
      {"the file gone", read(),
       [](Cleanup& c, LockedStorage&) -> Result<void> {
         // The file disappears without any commit; the clean-up must not claim the deletion, so
         // the entry stays unmarked.
         std::filesystem::remove(c.s.file_of(uuid_number(1)));
         return {};
       },
       R"({"removed":0,"preserved":1})", false,
       [](const State& state) { EXPECT_FALSE(state.records.at(uuid_number(1)).deleted_ms); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Cleanup c;
    c.s.write_recording(uuid_number(1), kNow - kRaw, true);
    {
      LockedStorage adopting = c.s.open();
      // Indexed beforehand and without the seam: a file without an entry is also read for its
      // metadata, and that read would be the first open the seam counts.
      ASSERT_TRUE(ensure_recording_metadata(adopting, uuid_number(1)));
    }
    // If the step is never reached, this text stays and the check for "ok" fails, so a seam that
    // missed cannot pass unnoticed.
    std::string changed = "not run";
    AtStep seam{std::get<0>(test.at), std::get<1>(test.at), std::get<2>(test.at), [&] {
                  changed = as_another_holder(
                      c.s, [&](LockedStorage& other) { return test.change(c, other); });
                }};
    StorageContext cleaning = c.s.context;
    cleaning.files = &seam.io;
    auto storage = open_recording_storage(cleaning);
    ASSERT_TRUE(storage) << message(storage);
    auto outcome = c.run(*storage, kNow);
    EXPECT_EQ(changed, "ok");
    ASSERT_TRUE(outcome) << message(outcome);
    EXPECT_EQ(outcome->dump(), test.outcome);
    EXPECT_EQ(std::filesystem::exists(c.s.file_of(uuid_number(1))), test.file_kept);
    // The run ends with the lock held again, and the fresh open below needs it.
    storage->unlock();
    test.check(c.s.open().state);
  }
}

// A file the index does not know is read whole for its own metadata, by the
// status as by the clean-up, with the lock let go.
TEST(RetentionCleanup, UnindexedFilesAreReadWithTheLockLetGo) {
  Cleanup c;
  c.s.write_recording(uuid_number(1), 1000, true);
  std::string during = "not run";
  AtStep seam{platform::file_io::FileOp::open_read, uuid_number(1) + ".vrec", 1, [&] {
                during = as_another_holder(c.s, [](LockedStorage& other) {
                  // Can succeed only if the status has let the lock go while it reads the file.
                  return register_recording_metadata(other, binding_for(uuid_number(2)), 5);
                });
              }};
  StorageContext reading = c.s.context;
  reading.files = &seam.io;
  auto storage = open_recording_storage(reading);
  ASSERT_TRUE(storage) << message(storage);
  auto status = recording_storage_status(*storage);
  ASSERT_TRUE(status) << message(status);
  EXPECT_EQ(during, "ok");
  // Only the file on disk is listed; the entry registered meanwhile has none.
  ASSERT_EQ((*status)["recordings"].size(), 1u);
  EXPECT_EQ((*status)["recordings"][0]["created_ms"], 1000);
  // Held again after the answer, with what the other holder committed.
  EXPECT_TRUE(storage->locked());
  EXPECT_TRUE(storage->state.records.contains(uuid_number(2)));

  // The clean-up adopts the file, reading it the same way, then removes it.
  seam.seen = 0;
  // Reset so that the "ok" of the first pass cannot stand in for the second.
  during = "not run";
  seam.meanwhile = [&] {
    during = as_another_holder(
        c.s, [](LockedStorage& other) { return set_recording_hold(other, uuid_number(2), true); });
  };
  EXPECT_EQ(c.run(*storage, kNow)->dump(), R"({"removed":1,"preserved":0})");
  EXPECT_EQ(during, "ok");
  storage->unlock();
  const State state = c.s.open().state;
  EXPECT_EQ(state.records.at(uuid_number(1)).created_ms, 1000u);
  EXPECT_EQ(state.records.at(uuid_number(1)).deleted_ms, kNow);
  // This entry is dated 5 and has no file, so without the hold its metadata would be long past the
  // 365 days at kNow. That it survives shows the clean-up went by the hold committed during its
  // own read.
  EXPECT_TRUE(state.records.at(uuid_number(2)).hold);
}

}  // namespace storage_policy_test
}  // namespace
}  // namespace tessaline::terminal::capture_storage
