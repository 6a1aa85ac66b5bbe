// The file layer on a real file system: what each opening step does with a
// link, a FIFO or a directory at its path (never blocking), the append that
// cuts a failed write back (through the seam and through a real file-size
// limit), the directory maker's modes, and the seam's reach.
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/file_faults.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::platform::file_io {
namespace {
namespace file_io_test {

namespace fs = std::filesystem;
using test_support::FileFaults;
using test_support::without_blocking;

// The real implementation, for tests that need no injected failure. Tests that count or fail steps
// go through `FileFaults::io()` instead, since nothing done here reaches a fault log.
const FileIo& files() {
  return system_file_io();
}

// "ok", or the failure's kind.
std::string outcome_text(const FileError& error) {
  // The kind `other` carries its errno in the text, so an expected value can tell EISDIR from
  // ENOTDIR or EACCES, where the kind alone would let any of them pass.
  switch (error.kind) {
    case FileErrorKind::missing:
      return "missing";
    case FileErrorKind::exists:
      return "exists";
    case FileErrorKind::link:
      return "link";
    case FileErrorKind::not_regular:
      return "not_regular";
    case FileErrorKind::not_directory:
      return "not_directory";
    case FileErrorKind::too_large:
      return "too_large";
    case FileErrorKind::other:
      return "other:" + std::to_string(error.code);
  }
  return "?";
}

// Drops the value of a success, so steps with different result types all fit the one
// string-returning signature that the table of steps below uses.
template <class T>
std::string outcome_text(const FileResult<T>& result) {
  return result ? "ok" : outcome_text(result.error());
}

std::string read_all(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = test_support::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// A fresh directory with one target for each sort of link. `dir` has to stay the first member: the
// two paths after it are initialised from it. The regular file holds three bytes, "abc", and the
// size limits tried in the tests count on that length.
struct Planted {
  test_support::TempDir dir;
  fs::path regular = dir.path() / "regular";
  fs::path real_dir = dir.path() / "real-dir";

  Planted() {
    test_support::write_file(regular, std::vector<std::uint8_t>{'a', 'b', 'c'});
    fs::create_directory(real_dir);
    ::mkfifo((dir.path() / "fifo-target").c_str(), 0600);
  }
  // A path holding `kind`: "link" (to a regular file), "dir-link" (to a
  // directory), "fifo-link", "fifo" or "directory".
  fs::path plant(const std::string& kind) {
    // The kind is part of the name, so one `Planted` can hold several kinds side by side. A kind
    // not listed here plants nothing, and the path returned is then absent.
    const fs::path path = dir.path() / ("planted-" + kind);
    if (kind == "link") fs::create_symlink(regular, path);
    if (kind == "dir-link") fs::create_directory_symlink(real_dir, path);
    if (kind == "fifo-link") fs::create_symlink(dir.path() / "fifo-target", path);
    if (kind == "fifo") ::mkfifo(path.c_str(), 0600);
    if (kind == "directory") fs::create_directory(path);
    return path;
  }
};

// Runs every step against every planted kind, then checks the size limit and the missing path of a
// read on a plain file.
TEST(FileIo, EveryOpeningStepRefusesPlantedObjectsWithoutBlocking) {
  using Step = std::function<std::string(const fs::path&)>;
  const std::pair<const char*, Step> steps[] = {
      {"read",
       [](const fs::path& p) { return outcome_text(files().open_regular_for_read(p, 100)); }},
      {"read-following",
       [](const fs::path& p) {
         // The one step that goes through a link. It judges what the link leads to: a regular file
         // opens, while a directory or a FIFO behind the link is `not_regular`, where the step
         // above answers `link` for all three.
         return outcome_text(files().open_regular_for_read(p, 100, Links::follow));
       }},
      {"open-or-create",
       [](const fs::path& p) { return outcome_text(files().open_or_create_regular(p)); }},
      {"create-or-truncate",
       [](const fs::path& p) { return outcome_text(files().create_or_truncate_regular(p)); }},
      {"create", [](const fs::path& p) { return outcome_text(files().create_exclusive(p)); }},
      {"make-directory", [](const fs::path& p) { return outcome_text(files().make_directory(p)); }},
      {"make-directories",
       [](const fs::path& p) { return outcome_text(files().make_directories(p)); }},
      {"list", [](const fs::path& p) { return outcome_text(files().list_directory(p)); }},
  };
  // The kernel itself refuses to open a directory for writing, with EISDIR. A read-only open of
  // one succeeds, so the read steps have to look at what they opened and answer `not_regular`.
  const std::string is_directory = "other:" + std::to_string(EISDIR);
  struct Row {
    const char* kind;
    std::vector<std::string> expected;  // in the order of `steps`
  };
  // Read a row by position: in "directory", entries three and four are open-or-create and
  // create-or-truncate. The last four entries show that `make_directory` takes an existing
  // directory as `exists` while `make_directories` is content with it, though not with a link to
  // one.
  const Row rows[] = {
      {"link", {"link", "ok", "link", "link", "exists", "exists", "not_directory", "link"}},
      {"dir-link",
       {"link", "not_regular", "link", "link", "exists", "exists", "not_directory", "link"}},
      {"fifo-link",
       {"link", "not_regular", "link", "link", "exists", "exists", "not_directory", "link"}},
      {"fifo",
       {"not_regular", "not_regular", "not_regular", "not_regular", "exists", "exists",
        "not_directory", "not_directory"}},
      {"directory",
       {"not_regular", "not_regular", is_directory, is_directory, "exists", "exists", "ok", "ok"}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      // Planted anew for each pair, so that whatever one step does to the path cannot change the
      // answer of the next.
      Planted planted;
      const fs::path path = planted.plant(row.kind);
      SCOPED_TRACE(std::string(steps[i].first) + " on " + row.kind);
      // A plain read-only open of a FIFO waits for a writer, and none ever comes here, so the step
      // runs under a guard rather than directly.
      EXPECT_EQ(without_blocking([&] { return steps[i].second(path); }), row.expected[i]);
      // Nothing behind a link was touched.
      EXPECT_EQ(read_all(planted.regular), "abc");
      // A step that went through "dir-link" and made something would leave an entry here.
      EXPECT_TRUE(fs::is_empty(planted.real_dir));
    }
  }
  Planted planted;
  // The limit is inclusive: the three-byte file is too large for a limit of 2 and opens with a
  // limit of 3.
  EXPECT_EQ(outcome_text(files().open_regular_for_read(planted.regular, 2)), "too_large");
  EXPECT_EQ(outcome_text(files().open_regular_for_read(planted.dir.path() / "none", 9)), "missing");
  auto opened = files().open_regular_for_read(planted.regular, 3);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 3u);
  // Larger than the file, so the read has to stop at the end and report 3, not 8.
  std::uint8_t bytes[8];
  // Back to blocking reads: a regular file reads as usual.
  EXPECT_EQ(opened->read_up_to(bytes).value(), 3u);
}

// Covers a file with content and one not there yet. The old "abc" is longer than the new "xy", so
// an open that did not truncate would leave "xyc".
TEST(FileIo, CreateOrTruncateStartsTheFileEmpty) {
  Planted planted;
  for (const fs::path& path : {planted.regular, planted.dir.path() / "new"}) {
    auto opened = files().create_or_truncate_regular(path);
    ASSERT_TRUE(opened) << path;
    ASSERT_TRUE(files().write_all(opened->get(), std::string_view("xy")));
    EXPECT_EQ(read_all(path), "xy") << "nothing of what was there stays: " << path;
  }
  // Only the owner may read and write a file made this way. The check needs the new path:
  // "regular" was made by the test helper, with a mode of its own.
  EXPECT_EQ(fs::status(planted.dir.path() / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Both links answer `link` whatever they lead to, so status does not follow the last component.
TEST(FileIo, StatusTellsWhatIsAtThePathItself) {
  Planted planted;
  const std::pair<const char*, PathKind> rows[] = {{"link", PathKind::link},
                                                   {"dir-link", PathKind::link},
                                                   {"fifo", PathKind::other},
                                                   {"directory", PathKind::directory}};
  for (const auto& [kind, expected] : rows) {
    auto status = files().status(planted.plant(kind));
    ASSERT_TRUE(status) << kind;
    EXPECT_EQ(status->kind, expected) << kind;
  }
  EXPECT_EQ(files().status(planted.regular)->kind, PathKind::regular);
  EXPECT_EQ(files().status(planted.regular)->size, 3u);
  // Nothing at the path is an answer, not a failure: the result holds a status of kind `absent`. A
  // path that runs through a regular file is a failure, with ENOTDIR.
  EXPECT_EQ(files().status(planted.dir.path() / "none")->kind, PathKind::absent);
  EXPECT_EQ(outcome_text(files().status(planted.regular / "below")),
            "other:" + std::to_string(ENOTDIR));
}

// The number handed to `append` is the length the file has before it, and the length a failed
// append goes back to. "head|" and "one|" make 5 + 4 = 9, the value the next calls pass.
TEST(FileIo, AFailedAppendLeavesThePreviousLength) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "journal";
  FileFaults faults;
  auto file = faults.io().create_exclusive(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(faults.io().append(file->get(), 0, {"head|", "one|"}));
  // The second piece fails part-way, as on a full disk.
  faults.fail_at({FileOp::write, "journal", 2}, ENOSPC, 3);
  // "two|" goes in whole and "three|" stops after 3 bytes, so the file reaches 9 + 4 + 3 = 16
  // before it is cut back to 9. Pieces already written whole are taken back too.
  const auto failed = faults.io().append(file->get(), 9, {"two|", "three|"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOSPC);
  EXPECT_EQ(read_all(path), "head|one|");
  // The next append starts at the end again, leaving no hole.
  ASSERT_TRUE(faults.io().append(file->get(), 9, {"four|"}));
  // Had the next write started at 16, where the failed one stopped, seven zero bytes would stand
  // between "one|" and "four|".
  EXPECT_EQ(read_all(path), "head|one|four|");

  // A cut that fails too leaves what the write left.
  faults.clear();
  // The file is now 9 + 5 = 14 long. Two bytes of "five|" land, the cut is refused, and "fi" stays
  // behind.
  faults.fail_at({FileOp::write, "journal", 1}, EIO, 2);
  faults.fail_at({FileOp::truncate, "journal", 1}, EIO);
  EXPECT_FALSE(faults.io().append(file->get(), 14, {"five|"}));
  EXPECT_EQ(read_all(path), "head|one|four|fi");
  // One cut for each failed append, the refused one included; the appends that succeeded made
  // none.
  EXPECT_EQ(faults.log_of({FileOp::truncate}),
            (std::vector<std::string>{"truncate journal", "truncate journal"}));
}

// The same on a real limit: past RLIMIT_FSIZE the kernel writes what fits
// and then refuses (EFBIG), as a file system that fills up does.
TEST(FileIo, AnAppendCutAtARealFileSizeLimit) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "limited";
  // The limit holds for the whole process, and a lowered hard limit cannot be raised again without
  // privilege, so a child takes it on and the test process keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 10 bytes. SIGXFSZ is ignored first because its default action
    // would end the child before the write could answer EFBIG.
    const rlimit limit{10, 10};
    // Each exit code names the step that went wrong, as the child cannot report through the
    // parent's test assertions. `_exit` also skips the exit handlers and the buffered output
    // copied from the parent.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto file = files().create_exclusive(path);
    if (!file || !files().append(file->get(), 0, {"12345", "67"})) ::_exit(11);
    // 3 of the 8 bytes fit under the limit.
    const auto failed = files().append(file->get(), 7, {"abcdefgh"});
    if (failed || failed.error().code != EFBIG) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child ended by a signal from one that returned a code; the code means something only
  // in the second case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Without the cut the file would read "1234567abc", filled up to the limit.
  EXPECT_EQ(read_all(path), "1234567");
}

TEST(FileIo, DirectoriesAreMadePrivateAndExistingOnesLeftAlone) {
  test_support::TempDir dir;
  // Under umask 022 a directory made with the usual 0777 would come out as 0755, so the 0700
  // expected below must come from the mode asked for. The umask belongs to the process: results
  // are kept and asserted only after it is put back, since a failed ASSERT returns at once.
  const mode_t previous = ::umask(022);
  fs::create_directory(dir.path() / "shared");
  ::chmod((dir.path() / "shared").c_str(), 0755);
  const fs::path deep = dir.path() / "shared" / "a" / "b";
  const auto made = files().make_directories(deep);
  const auto lock = files().make_directory(deep / "lock");
  ::umask(previous);
  ASSERT_TRUE(made);
  ASSERT_TRUE(lock);
  const auto mode_of = [](const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  // It existed before the call and keeps its 0755; the two levels below it were made by the call.
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(deep / "lock"), 0700u);
  EXPECT_EQ(outcome_text(files().make_directory(deep / "lock")), "exists");
  EXPECT_TRUE(files().make_directories(deep));
  EXPECT_EQ(outcome_text(files().make_directories(dir.path() / "shared" / "a" / "b" / "lock")),
            "ok");
}

// Calls the steps one after another on one directory, compares the whole log, then makes chosen
// steps fail.
TEST(FileIo, TheSeamSeesEveryStepAndCanFailAny) {
  test_support::TempDir dir;
  FileFaults faults;
  const FileIo& io = faults.io();
  const fs::path made = dir.path() / "made";
  ASSERT_TRUE(io.make_directories(made));
  ASSERT_TRUE(io.make_directory(made / "lock"));
  auto file = io.create_exclusive(made / "new");
  ASSERT_TRUE(file);
  ASSERT_TRUE(io.write_all(file->get(), std::string_view("bytes")));
  ASSERT_TRUE(io.sync_file(file->get()));
  ASSERT_TRUE(io.try_lock_exclusive(file->get()));
  // Takes over the descriptor, so `file` must not be used afterwards. The log shows this one call
  // as two steps, a sync and a close.
  ASSERT_TRUE(io.sync_file_and_close(std::move(*file)));
  ASSERT_TRUE(io.replace_by_rename(made / "new", made / "renamed"));
  ASSERT_TRUE(io.sync_directory(made));
  auto opened = io.open_regular_for_read(made / "renamed", 100);
  ASSERT_TRUE(opened);
  std::uint8_t byte = 0;
  ASSERT_TRUE(opened->read_some({&byte, 1}));
  ASSERT_TRUE(io.open_or_create_regular(made / "lockfile"));
  ASSERT_TRUE(io.status(made / "renamed"));
  auto listing = io.list_directory(made);
  ASSERT_TRUE(listing);
  // Logged as "status renamed", just like the call by full path above, so a fault set on status
  // can reach both.
  ASSERT_TRUE(listing->status_of("renamed"));
  ASSERT_TRUE(io.remove_file(made / "renamed"));
  ASSERT_TRUE(io.remove_directory(made / "lock"));
  // The comparison is exact and in order, so a step that bypasses the seam fails it as surely as
  // an extra one. Entries carry the last path component, and a rename carries the name it starts
  // from.
  EXPECT_EQ(faults.log(),
            (std::vector<std::string>{
                "make_directories made", "make_directory lock", "create_exclusive new", "write new",
                "sync_file new", "lock new", "sync_file new", "close new", "rename new",
                "sync_directory made", "open_read renamed", "read renamed",
                "open_or_create lockfile", "status renamed", "list_directory made",
                "status renamed", "remove_file renamed", "remove_directory lock"}));

  // A failed step does nothing and answers the seam's errno.
  faults.fail_every(FileOp::rename, "", EXDEV);
  faults.fail_every(FileOp::make_directories, "", EACCES);
  test_support::write_file(made / "a", std::vector<std::uint8_t>{1});
  const auto renamed = io.replace_by_rename(made / "a", made / "b");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, EXDEV);
  // The source is still in place, so the refused rename never reached the file system.
  EXPECT_TRUE(fs::exists(made / "a"));
  EXPECT_EQ(outcome_text(io.make_directories(dir.path() / "other")),
            "other:" + std::to_string(EACCES));
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
  // An errno that names a kind is that kind.
  faults.fail_every(FileOp::create_exclusive, "", EEXIST);
  // Nothing exists at "c"; the kind comes from the injected EEXIST alone.
  EXPECT_EQ(outcome_text(io.create_exclusive(made / "c")), "exists");
}

// Read-ahead hands out the file's bytes in order whatever the mix of small
// and large reads, and asks the kernel once per buffer for the small ones.
TEST(FileIo, ReadAheadServesSmallReadsFromOneRequest) {
  test_support::TempDir dir;
  std::vector<std::uint8_t> content(300);
  // Multiples of 7 modulo 256 repeat only after 256 bytes, so a piece skipped, doubled or swapped
  // shows up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  test_support::write_file(dir.path() / "frames", content);
  FileFaults faults;
  auto opened = faults.io().open_regular_for_read(dir.path() / "frames", 1000);
  ASSERT_TRUE(opened);
  opened->read_ahead(64);
  std::vector<std::uint8_t> seen;
  // 1 + 3 from the buffer, 100 past its size straight through, then small
  // pieces across buffer edges to the end.
  for (const std::size_t piece : {1, 3, 100, 5, 60, 7, 200}) {
    std::vector<std::uint8_t> out(piece);
    // The pieces ask for 376 bytes in all and the file has 300, so the last one gets 124 of its
    // 200. Only `count` bytes are kept, as the rest of `out` is still zero.
    const std::size_t count = opened->read_up_to(out).value();
    seen.insert(seen.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
  }
  EXPECT_EQ(seen, content);
  std::uint8_t byte = 0;
  // The end of the file is a count of 0, not an error. This read belongs to the total below: it is
  // the sixth request.
  EXPECT_EQ(opened->read_some({&byte, 1}).value(), 0u);
  std::size_t reads = 0;
  // Refills fetch 0 to 64, 64 to 128 and 128 to 192. The last piece uses up the 16 bytes still
  // buffered, reads the remaining 108 directly, and asks once more and gets none.
  for (const std::string& step : faults.log()) reads += step == "read frames";
  // Unbuffered these reads take 9 requests; buffered, three refills, two
  // direct reads of the large piece and the one that finds the end.
  EXPECT_EQ(reads, 6u);
}

}  // namespace file_io_test
}  // namespace
}  // namespace tessaline::platform::file_io
