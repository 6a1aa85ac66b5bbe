// The project source save's copy of a staged source: the block buffer the
// copy moves the source through is released wiped, after a save and after
// a save that fails part-way.
#include "src/source_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "tests/secret_wipe/release_recorder.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::test_support::source_download_test {
namespace {
namespace source_download_test {

namespace fs = std::filesystem;

// The saved content carries this text and the watch is built from the same constant, so a changed
// value stays in step on both sides.
constexpr std::string_view kSourceLine = "deploy-token-2b7e9c41f0a6d358";
constexpr const char* kProject = "3f2b8c1d-4e5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kUpload = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";

class SourceSaveCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_api::ClientOptions options;
    options.credential_store = &store;
    options.api_base_url = "http://127.0.0.1:8787";
    client = desktop_api::DesktopApiClient::make(std::move(options)).value();
    // prepared() reads the account generation after this change, so the staged save carries the
    // signed-in account's generation.
    ASSERT_TRUE(client->apply_session_change(SecretString("quarrymint_session=s-1"), false,
                                             client->account_generation()));
    content = "#!/bin/sh\necho ";
    content += kSourceLine;
    content += "\n";
  }
  // A finished download of `content`, staged as the transfer stages it.
  source_download::PreparedSave prepared() {
    auto staged = source_download::create_source_staging_file(staging.path()).value();
    // This is EXPECT and not ASSERT because a fatal assertion needs a function that returns void.
    EXPECT_EQ(::write(staged.fd(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // The flag is raised by hand before the claim is built on it; the test later expects the save
    // to have lowered it again.
    slot.store(true);
    source_download::Source source{kUpload, kProject, "deploy.sh", "text/x-shellscript",
                                   content.size()};
    return {{std::move(source), std::move(staged), client->account_generation()},
            source_download::SlotClaim(slot)};
  }
  std::string save_to(const fs::path& destination, const platform::file_io::FileIo& io) {
    shell::ScriptedDialogs dialogs;
    dialogs.answer_location(shell::ChosenLocation{true, destination.string()});
    const source_download::SourceSaveRequest request{"main", kProject, kUpload, {}};
    source_download::SourceSaveOptions options;
    options.io = &io;
    const auto outcome =
        source_download::project_source_save_worker(dialogs, *client, prepared(), request, options);
    // Success and failure both become one string, so a case can compare either with a single
    // expected answer.
    return outcome ? plan_export::serialize_save_outcome(*outcome) : outcome.error().message;
  }

  // The store is declared before the client that gets its address, so it is destroyed after the
  // client.
  platform::MemoryCredentialStore store;
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  std::atomic<bool> slot{false};
  std::string content;
  TempDir staging;
  TempDir destinations;
};

TEST_F(SourceSaveCopy, TheCopyBufferIsReleasedWiped) {
  struct Case {
    const char* name;
    bool disk_full;  // the copy's first write fails
    std::string answer;
  };
  // SetUp has already filled the content here: 15 bytes of script head, the 29-byte line and a
  // newline make 45, so the saved answer must report 45 file bytes.
  const Case cases[] = {
      {"saved", false, R"({"status":"saved","file_bytes":)" + std::to_string(content.size()) + "}"},
      {"disk full", true, "Unable to save source. Check disk space."},
  };
  for (const Case& c : cases) {
    FileFaults faults;
    if (c.disk_full) faults.fail_at({platform::file_io::FileOp::write, "", 1}, ENOSPC);
    const fs::path destination = destinations.path() / (std::string(c.name) + ".sh");
    std::string answer;
    {
      // The watch opens before the source is staged, and its counts are read before it closes. The
      // fixture's own content string outlives this scope.
      ReleaseWatch watch({kSourceLine});
      answer = save_to(destination, faults.io());
      // Without this check the next one could pass for the wrong reason: if no release with the
      // text was seen, zero unwiped releases would prove nothing.
      EXPECT_GT(watch.released(), 0u) << c.name;
      EXPECT_EQ(watch.unwiped(), 0u) << c.name;
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    // A copy that fails must leave nothing at the chosen path, not even a partial file.
    EXPECT_EQ(fs::exists(destination), !c.disk_full) << c.name;
    EXPECT_FALSE(slot.load()) << c.name;
  }
}

}  // namespace source_download_test
}  // namespace
}  // namespace tessaline::test_support::source_download_test
