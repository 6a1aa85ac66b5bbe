// The grant cache: opening a grant cache file on a real directory, the
// rollback guard of grant-state records and the absent grant storage.
#include "src/governed/grants/grant_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_runbook_broker {
namespace {
namespace grant_cache_test {

using test_support::message;

using test_support::TempDir;

// The steps build on one another. With the last argument false the file must already exist, and
// with true it must not: a missing file fails, the creation succeeds, a second creation fails, and
// a plain open then succeeds.
TEST(RunbookReviewRecords, GrantCacheFileOpening) {
  const TempDir dir;
  const platform::file_io::FileIo io;
  const auto pending = dir.path() / "pending.json";
  EXPECT_EQ(message(read_grant_cache_file(io, pending, false)), kGrantCacheUnavailable);
  EXPECT_EQ(message(read_grant_cache_file(io, pending, true)), "ok");
  EXPECT_EQ(message(read_grant_cache_file(io, pending, true)), kGrantCacheUnavailable);
  EXPECT_EQ(message(read_grant_cache_file(io, pending, false)), "ok");

  // Something that exists but is not a regular file gets the "invalid" answer, which keeps it
  // apart from a file that is missing.
  std::filesystem::create_directory(dir.path() / "current.json");
  EXPECT_EQ(message(read_grant_cache_file(io, dir.path() / "current.json", false)),
            kGrantCacheInvalid);
  // The link leads to pending.json, which has just been opened successfully. The refusal is
  // therefore about the link itself, which is not followed.
  std::filesystem::create_symlink(pending, dir.path() / "link.json");
  EXPECT_EQ(message(read_grant_cache_file(io, dir.path() / "link.json", false)),
            kGrantCacheInvalid);
}

TEST(RunbookReviewRecords, GrantStateRollbackGuard) {
  const policy::GrantTrustState previous{{"tenant-a", "workspace-1"}, 4, std::string(64, 'a'), 90};
  policy::GrantTrustState state{{"tenant-a", "workspace-1"}, 5, std::string(64, 'b'), 100};
  EXPECT_TRUE(grant_state_matches(state, previous));
  // The empty state passes even beside version 4, so this function alone does not stop a return to
  // the start. The commit in grant_state_test.cpp refuses that step.
  EXPECT_TRUE(grant_state_matches({{"tenant-a", "workspace-1"}, 0, std::nullopt, 0}, previous));
  // Version 0 goes with no digest and time 0. This line and the next each break one half of that
  // rule.
  EXPECT_FALSE(
      grant_state_matches({{"tenant-a", "workspace-1"}, 0, std::string(64, 'b'), 0}, previous));
  EXPECT_FALSE(grant_state_matches({{"tenant-a", "workspace-1"}, 0, std::nullopt, 5}, previous));
  EXPECT_FALSE(
      grant_state_matches({{"tenant-a", "workspace-2"}, 5, std::string(64, 'b'), 100}, previous));
  // The same state passed above with a lower-case digest, so the spelling alone causes the
  // refusal.
  state.trust_digest = std::string(64, 'B');
  EXPECT_FALSE(grant_state_matches(state, previous));
  // The good digest is put back first, so that the time is the one thing wrong. 9007199254740992
  // is 2^53, one more than the largest accepted time.
  state.trust_digest = std::string(64, 'b');
  state.last_server_time = 9007199254740992ull;
  EXPECT_FALSE(grant_state_matches(state, previous));
}

TEST(RunbookReviewRecords, CommandGrantStorageIsAbsent) {
  const TempDir dir;
  EXPECT_EQ(message(open_command_grant_storage(dir.path() / "command-grants-v1")),
            kGrantStorageUnavailable);
  // A refused open must leave no trace, not even an empty directory that a later start could take
  // for storage.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "command-grants-v1"));
}

}  // namespace grant_cache_test
}  // namespace
}  // namespace tessaline::terminal_runbook_broker
