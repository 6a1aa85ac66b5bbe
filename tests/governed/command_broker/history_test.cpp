// The command history against the hosted API peer: the empty answer of a
// scope without journals, this platform's refusal of one with a journal
// directory, and the reply's order and cut through a lister double.
#include "src/governed/command_broker/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "src/governed/command_broker/grant_flow.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace history_test {

namespace journal = terminal_command_journal;
using terminal_identity::kScope;

// Runs read_command_history against a signed-in test client and a temporary data directory, and
// compares the whole JSON reply or the error message. SetUp runs the base fixture first and then
// signs in, so the actor in the reply comes from the session. The history helper bundles client,
// directory and lister. Tests steer the result by creating the scope's journal directory, by
// passing another lister or by replacing the directory callback.
struct CommandHistory : terminal_identity::IdentityTest {
  std::filesystem::path data;
  void SetUp() override {
    IdentityTest::SetUp();
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/tessaline-history-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    data = path;
    sign_in();
  }
  void TearDown() override { std::filesystem::remove_all(data); }
  HistoryServices history(JournalLister lister = command_journal_list_worker) {
    // The directory callback captures the fixture and reads its path when called, so these
    // services must not outlive the test object.
    return {.client = *client,
            .data_directory = [this]() -> Result<std::filesystem::path> { return data; },
            .lister = std::move(lister)};
  }
  // Computes the directory where the scope's journals are expected. The '/' added to the API base
  // differs from what the tests pass in, so a match shows that both spellings lead to one key.
  std::filesystem::path scope_directory() const {
    return data / "command-grants-v1" / "journals" /
           command_journal_scope_key(std::string(desktop_api::kApiBase) + "/", "user-1", kScope)
               .value();
  }
};

TEST_F(CommandHistory, NoJournalDirectoryGivesTheEmptyAnswer) {
  // The dumped text is compared, so member order and the two false flags are checked along with
  // the values.
  const Json reply = read_command_history(history(), desktop_api::kApiBase, kScope).value();
  EXPECT_EQ(reply.dump(),
            R"({"schema_version":1,"tenant_id":"tenant-1","workspace_id":"workspace-1",)"
            R"("actor_id":"user-1","observations":[],"more":false,"integrity_errors":0,)"
            R"("server_outcome_attested":false,"retry_authorized":false})");
  EXPECT_FALSE(std::filesystem::exists(data / "command-grants-v1")) << "history writes nothing";
}

TEST_F(CommandHistory, AJournalDirectoryMeetsThisPlatformsAbsentStorage) {
  // The directory alone, still empty, turns the empty answer of the previous test into the storage
  // error.
  std::filesystem::create_directories(scope_directory());
  EXPECT_EQ(read_command_history(history(), desktop_api::kApiBase, kScope).error().message,
            "Finite command grant storage is unavailable on this platform.");
}

TEST_F(CommandHistory, NewestFirstStableAndCutAt128) {
  std::filesystem::path seen;
  auto lister = [&](const std::filesystem::path& directory, std::string_view user,
                    std::string_view tenant, std::string_view workspace) -> Result<HistoryListing> {
    // The path is kept for a check after the call. The scope's directory is never created here,
    // yet the lister still runs, so a missing directory does not stop read_command_history before
    // it.
    seen = directory;
    EXPECT_EQ(user, "user-1");
    EXPECT_EQ(tenant, "tenant-1");
    EXPECT_EQ(workspace, "workspace-1");
    HistoryListing listing;
    listing.integrity_errors = 2;
    // Even indexes get time 10 and odd ones 20, 65 of each. The exit code carries the input index,
    // which makes the sorted order traceable.
    for (int i = 0; i < 130; ++i) {
      journal::Observation observation;
      observation.last_observed_at = static_cast<std::uint64_t>(i % 2 == 0 ? 10 : 20);
      observation.exit_code = i;
      listing.observations.push_back(observation);
    }
    return listing;
  };
  const Json reply = read_command_history(history(lister), desktop_api::kApiBase, kScope).value();
  EXPECT_EQ(seen, scope_directory()) << "the origin's trailing '/' is not part of the key";
  const Json& observations = reply["observations"];
  // Sorting puts the 65 odd entries first and then the even ones. The cut at 128 keeps 63 of
  // those, 0 to 124, and drops 126 and 128, which is why more is true.
  ASSERT_EQ(observations.size(), 128u);
  EXPECT_EQ(observations[0]["last_observed_at"], 20);
  // Equal times keep the lister's order, so index 1 comes before 3, and the first entry of time 10
  // is index 0 at position 65.
  EXPECT_EQ(observations[0]["exit_code"], 1);
  EXPECT_EQ(observations[1]["exit_code"], 3);
  EXPECT_EQ(observations[65]["last_observed_at"], 10);
  EXPECT_EQ(observations[65]["exit_code"], 0);
  EXPECT_TRUE(reply["more"]);
  EXPECT_EQ(reply["integrity_errors"], 2);
}

TEST_F(CommandHistory, RefusalsInOrder) {
  EXPECT_EQ(
      read_command_history(history(), desktop_api::kApiBase, {"", "workspace-1"}).error().message,
      "Invalid terminal scope.");
  HistoryServices no_directory = history();
  // The callback's own text "none" does not reach the caller, who gets the general sentence
  // instead.
  no_directory.data_directory = []() -> Result<std::filesystem::path> { return fail("none"); };
  EXPECT_EQ(read_command_history(no_directory, desktop_api::kApiBase, kScope).error().message,
            "Command history unavailable.");
  // Signs in as another user while the listing is under way. The listing itself succeeds, so the
  // error shows that the identity is compared again after the lister returns and that its result
  // is then withheld.
  auto sign_out = [&](const std::filesystem::path&, std::string_view, std::string_view,
                      std::string_view) -> Result<HistoryListing> {
    sign_in("bob@example.test", "pw-bob");
    return HistoryListing{};
  };
  EXPECT_EQ(read_command_history(history(sign_out), desktop_api::kApiBase, kScope).error().message,
            "Application identity changed.");
}

}  // namespace history_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
