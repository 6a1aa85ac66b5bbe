// save_export_file on a real directory, with the file layer's fault seam
// failing each step of the save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "src/plan_export.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/text_file.h"

namespace tessaline::plan_export {
namespace {
namespace export_save_test {

using platform::file_io::FileOp;

// Saves exports into a temporary directory and checks the returned message, the bytes on disk and
// the names left behind. The fixture's save() routes the file operations through its FileFaults
// member, so a test can arm a fault before the call or read the log of steps after it. An empty
// string from save() means success.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

using test_support::read_text_file;

// Every name in the directory, sorted.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(found.begin(), found.end());
  return found;
}

class ExportSave : public ::testing::Test {
 protected:
  std::string save(const std::filesystem::path& destination, std::string_view content) {
    SaveFileOptions options;
    options.io = &faults.io();
    const auto saved = save_export_file(destination, bytes(content), options);
    return saved ? "" : saved.error().message;
  }

  test_support::TempDir dir;
  test_support::FileFaults faults;
};

TEST_F(ExportSave, WritesThroughATemporaryFileAndSyncsTheDirectory) {
  const auto destination = dir.path() / "plan.csv";
  EXPECT_EQ(save(destination, "a,b\n"), "");
  EXPECT_EQ(read_text_file(destination), "a,b\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"plan.csv"});
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file's name and the order of the durable steps.
  const auto log = faults.log_of(
      {FileOp::create_exclusive, FileOp::sync_file, FileOp::rename, FileOp::sync_directory});
  // Four entries with four different beginnings mean that each step ran once, in this order. The
  // data is flushed before the rename, so that a crash cannot leave the final name on incomplete
  // content, and the directory is flushed after it to make the new name itself durable.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("create_exclusive .varex-export-")) << log[0];
  EXPECT_TRUE(log[0].ends_with(".tmp")) << log[0];
  // The fixed start has 31 characters, so the whole entry must have 31 + 36 + 4 = 71, leaving 36
  // for the part that varies.
  EXPECT_EQ(log[0].size(), std::string("create_exclusive .varex-export-").size() + 36 + 4);
  EXPECT_TRUE(log[1].starts_with("sync_file")) << log[1];
  EXPECT_TRUE(log[2].starts_with("rename .varex-export-")) << log[2];
  EXPECT_TRUE(log[3].starts_with("sync_directory")) << log[3];
}

TEST_F(ExportSave, ReplacesAnExistingFile) {
  const auto destination = dir.path() / "plan.csv";
  // The unnamed stream closes at the end of the statement, so the old content is on disk before
  // the save starts.
  std::ofstream(destination) << "old content";
  EXPECT_EQ(save(destination, "new"), "");
  EXPECT_EQ(read_text_file(destination), "new");
}

TEST_F(ExportSave, RefusedDestinations) {
  std::filesystem::create_directory(dir.path() / "folder");
  std::ofstream(dir.path() / "target") << "kept";
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  // A link to nothing must be refused too; a check that follows links would take it for a free
  // name.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const char* regular = "Choose a regular file destination, not a link or directory.";
  EXPECT_EQ(save(dir.path() / "folder", "x"), regular);
  EXPECT_EQ(save(dir.path() / "link", "x"), regular);
  EXPECT_EQ(save(dir.path() / "dangling", "x"), regular);
  EXPECT_EQ(save("/", "x"), "Choose a local export destination.");
  EXPECT_EQ(save("plan.csv", "x"), "Choose a local export destination.");
  EXPECT_EQ(save(dir.path() / "missing" / "plan.csv", "x"), "Unable to create the export file.");
  EXPECT_EQ(read_text_file(dir.path() / "target"), "kept");
  // The full listing shows that no refusal left a temporary file and that the missing parent
  // folder was not created.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"dangling", "folder", "link", "target"}));
}

TEST_F(ExportSave, FailedStepsLeaveNoTemporaryFileAndTheDestinationAsItWas) {
  struct Case {
    FileOp op;
    std::uint64_t written;
    const char* expected;
  };
  // The write row passes 3 as its written count, fewer than the 11 bytes of "new content", so it
  // stands for a save cut off midway.
  const std::vector<Case> cases = {
      {FileOp::create_exclusive, 0, "Unable to create the export file."},
      {FileOp::write, 3, "Unable to write the complete export."},
      {FileOp::sync_file, 0, "Unable to durably save the export."},
      {FileOp::rename, 0, "Unable to finish saving. Choose a new file name and try again."},
  };
  const auto destination = dir.path() / "plan.csv";
  for (const Case& c : cases) {
    // Written afresh for each row, directly and not through the fault layer, so every case starts
    // from the same previous content.
    std::ofstream(destination) << "previous";
    faults.clear();
    faults.fail_at({c.op, ""}, ENOSPC, c.written);
    EXPECT_EQ(save(destination, "new content"), c.expected) << op_name(c.op);
    EXPECT_EQ(read_text_file(destination), "previous") << op_name(c.op);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"plan.csv"}) << op_name(c.op);
  }
  // A directory that cannot be flushed after the rename is not reported
  // as saved.
  faults.clear();
  // This step follows the rename, so the destination may already hold the new content; only the
  // message is checked, not the old bytes.
  faults.fail_at({FileOp::sync_directory, ""}, EIO);
  EXPECT_EQ(save(destination, "new content"), "Unable to durably save the export.");
}

}  // namespace export_save_test
}  // namespace
}  // namespace tessaline::plan_export
