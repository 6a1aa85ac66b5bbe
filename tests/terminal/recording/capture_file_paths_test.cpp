// Every path the recordings open, create or list, with a link, a FIFO or a
// directory planted at it: each step answers its own sentence at once (no
// open waits on the FIFO) and nothing behind a link is touched. Only the
// recording reader follows a link, as an ordinary open does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "platform/credential_store_memory.h"
#include "src/terminal/recording/capture_export.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/recording/capture_writer.h"
#include "tests/support/file_faults.h"
#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal {
namespace {
namespace capture_file_paths_test {

namespace fs = std::filesystem;
using capture_records::RecordKind;
using storage_testing::message;
using storage_testing::ScopeDir;
using tessaline::test_support::without_blocking;

// Plants `kind` ("link" to a file outside, "fifo" or "directory") at `path`.
void plant(const fs::path& path, const std::string& kind, const fs::path& outside) {
  // The parent may not exist yet, as with the key directory, which World names but does not
  // create.
  fs::create_directories(path.parent_path());
  if (kind == "link") fs::create_symlink(outside, path);
  if (kind == "fifo") {
    // A fatal assertion only returns from this function, so a caller that must stop as well has to
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  if (kind == "directory") fs::create_directory(path);
}

// Holds everything one case needs, with the file that links point to kept in a separate temporary
// directory. Later members are built from earlier ones: outside from elsewhere, keys from
// credentials, digest from key_scope. Reordering them would use members before they are
// initialised.
struct World {
  ScopeDir scope;
  test_support::TempDir elsewhere;
  fs::path outside = elsewhere.path() / "outside";
  platform::MemoryCredentialStore credentials;
  capture_store::RecordingKeyStore keys{credentials};
  capture_store::RecordingKeyScope key_scope{"https://api.example.test", "user-1", "tenant-1",
                                             "workspace-1"};
  // The digest is the stem of the marker and lock names in keys_dir, so the cases can plant an
  // object exactly where the key store will look.
  std::string digest = *capture_store::digest_recording_key_scope(key_scope);
  fs::path keys_dir = scope.temp.path() / "terminal-keys";

  // These two bytes are the reference for outside_untouched; a step that wrote through a planted
  // link would change them.
  World() { test_support::write_file(outside, std::vector<std::uint8_t>{'o', 'k'}); }
  bool outside_untouched() const {
    return test_support::read_file(outside) == std::vector<std::uint8_t>{'o', 'k'};
  }
};

// One row of the table: path says where the object is planted and step runs the operation that
// meets it. Both take the World as an argument because a fresh one is made for each combination of
// row and kind.
struct PathCase {
  const char* what;
  std::function<fs::path(World&)> path;
  std::function<std::string(World&)> step;
  const char* sentence;
  // Where the link or the directory is found by an earlier step.
  const char* link_or_directory_sentence = nullptr;
};

// The sentence does not depend on the kind planted, except in the row for a new recording file,
// which fills in the optional last field.
const PathCase kCases[] = {
    {"the storage lock", [](World& w) { return w.scope.dir / ".storage.lock"; },
     [](World& w) { return message(capture_storage::open_recording_storage(w.scope.context)); },
     "Recording storage file type invalid."},
    {"the storage index", [](World& w) { return w.scope.dir / "storage.vmeta"; },
     [](World& w) { return message(capture_storage::open_recording_storage(w.scope.context)); },
     "Recording storage metadata invalid."},
    {"a new recording file", [](World& w) { return w.scope.file_of(test_support::kRecordingId); },
     [](World& w) {
       const auto binding = test_support::test_binding();
       // The offsets 0 to 2 match the two bytes of "hi", so the header agrees with its payload and
       // the planted object is what stops the create.
       const auto header = test_support::test_header(binding, 1, 1, RecordKind::output, 0, 2);
       return message(capture_writer::create_recording_file(
           w.scope.file_of(test_support::kRecordingId), w.scope.key, header,
           storage_testing::bytes_of("hi")));
     },
     // The quota check lists the directory first and stops at a link or a
     // directory named like a recording; a FIFO is only found by the create.
     "Recording file unavailable.", "Recording storage file type invalid."},
    {"the key marker", [](World& w) { return w.keys_dir / (w.digest + ".created"); },
     [](World& w) {
       return message(
           capture_store::ensure_recording_key_marker(w.keys_dir / (w.digest + ".created")));
     },
     "Recording key marker invalid."},
    {"the crash lock", [](World& w) { return w.keys_dir / (w.digest + ".lock"); },
     [](World& w) {
       // The scope given to open is the one the digest was made from, which leads the store to the
       // planted lock name.
       return message(w.keys.open("com.varexworks.desktop", w.key_scope, w.keys_dir, true));
     },
     "Recording key is busy or requires crash-lock recovery."},
    {"the export destination", [](World& w) { return w.elsewhere.path() / "saved.vwexp"; },
     [](World& w) {
       // The magic alone is enough to get past the content check, so the answer is about the
       // destination.
       std::vector<std::uint8_t> package(capture_export::kExportMagic.begin(),
                                         capture_export::kExportMagic.end());
       return message(
           capture_export::write_export_package(w.elsewhere.path() / "saved.vwexp", package));
     },
     "Export destination unavailable; choose an unused filename."},
};

// Six rows and three kinds give 18 runs, each in its own World, so nothing planted or created by
// one run can affect the next.
TEST(FileIoRecordingPaths, PlantedObjectsAreRefusedWithTheStepsSentence) {
  for (const PathCase& row : kCases) {
    for (const std::string kind : {"link", "fifo", "directory"}) {
      SCOPED_TRACE(std::string(row.what) + " as a " + kind);
      World world;
      // Without this wrapper a failed mkfifo would end plant but not the test, and the step would
      // run against an empty path.
      ASSERT_NO_FATAL_FAILURE(plant(row.path(world), kind, world.outside));
      // For a new recording file, a link or directory expects the sentence of the storage listing
      // and a FIFO that of the create. Rows with a null second sentence use the first one for all
      // kinds.
      const bool found_earlier = kind != "fifo" && row.link_or_directory_sentence != nullptr;
      // Opening a FIFO that has no process at its other end can wait forever, so the step runs
      // under without_blocking.
      EXPECT_EQ(without_blocking([&] { return row.step(world); }),
                found_earlier ? row.link_or_directory_sentence : row.sentence);
      EXPECT_TRUE(world.outside_untouched());
    }
  }
}

// Covers the directories themselves, where the cases above cover the files within them: first a
// recording directory, then the key directory.
TEST(FileIoRecordingPaths, DirectoriesMustBeRealOnes) {
  for (const std::string kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    World world;
    const fs::path directory = world.scope.temp.path() / "terminal-recordings" / "other";
    if (kind == "link") {
      // The link leads to a directory that exists, so the refusal is due to the link and not to a
      // missing target.
      fs::create_directory_symlink(world.elsewhere.path(), directory);
    } else {
      ASSERT_EQ(::mkfifo(directory.c_str(), 0600), 0);
    }
    EXPECT_EQ(without_blocking([&] {
                return message(capture_storage::check_recording_storage_scope(
                    directory, world.scope.key, world.scope.scope));
              }),
              "Recording directory unavailable.");
    // Removing a symlink deletes only the link, so the directory behind it and the outside file
    // remain for the last check.
    fs::remove(directory);
    // For a link, keys_dir now points at the directory that holds the outside file, so key files
    // created through it would land there.
    plant(world.keys_dir, kind, world.elsewhere.path());
    EXPECT_EQ(
        message(world.keys.open("com.varexworks.desktop", world.key_scope, world.keys_dir, true)),
        "Recording key directory unavailable.");
    EXPECT_TRUE(world.outside_untouched());
  }
}

// The reader follows a link like an ordinary open, and still never waits
// on a FIFO, whether named directly or through a link.
TEST(FileIoRecordingPaths, TheReaderFollowsLinksButNeverBlocks) {
  World world;
  const test_support::BuiltRecording built = test_support::build_recording(
      world.scope.key, test_support::output_events(test_support::test_binding(), {"one"}, true));
  // The outside file now holds a whole recording, so opening it through a link can succeed. This
  // gives up the two reference bytes, and outside_untouched no longer applies in this test.
  test_support::write_file(world.outside, built.bytes);
  const fs::path fifo = world.elsewhere.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // make receives the final path, and each row has its own file name, so all rows can share one
  // World.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* sentence;
  };
  // The lambdas capture world and fifo by reference, which holds because both outlive the loop.
  // Only the link to a regular file opens; a FIFO, a link to one and a directory share the
  // sentence for a wrong type.
  const Row rows[] = {
      {"link.vrec", [&](const fs::path& p) { fs::create_symlink(world.outside, p); }, "ok"},
      {"fifo-link.vrec", [&](const fs::path& p) { fs::create_symlink(fifo, p); },
       "Recording file exceeds limit or has invalid type."},
      {"fifo.vrec", [&](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "Recording file exceeds limit or has invalid type."},
      {"dir.vrec", [&](const fs::path& p) { fs::create_directories(p); },
       "Recording file exceeds limit or has invalid type."},
  };
  for (const Row& row : rows) {
    const fs::path path = world.scope.dir / row.name;
    row.make(path);
    EXPECT_EQ(
        without_blocking([&] {
          return message(capture_file::open_recording_file(path, capture_file::kScanSizeBound));
        }),
        row.sentence)
        << row.name;
  }
}

}  // namespace capture_file_paths_test
}  // namespace
}  // namespace tessaline::terminal
