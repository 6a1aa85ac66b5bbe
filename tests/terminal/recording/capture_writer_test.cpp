#include "src/terminal/recording/capture_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "src/terminal/recording/capture_file.h"
#include "tests/support/file_faults.h"
#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::capture_writer {
namespace {
namespace capture_writer_test {

using capture_records::RecordKind;
using storage_testing::bytes_of;
using storage_testing::message;
using storage_testing::ScopeDir;
using test_support::test_header;

struct WriterFixture {
  ScopeDir s;
  WrapBinding binding = test_support::test_binding();
  std::filesystem::path path = s.file_of(binding.recording_id);
  test_support::CountingRandom random{3};

  RecordHeader header(std::uint64_t index, RecordKind kind, std::uint64_t start,
                      std::uint64_t end) const {
    return test_header(binding, index, index, kind, start, end);
  }
  Result<RecordingWriter> create(
      std::uint64_t quota = kDefaultFileQuota,
      const platform::file_io::FileIo& files = platform::file_io::system_file_io()) {
    return create_recording_file(path, s.key, header(1, RecordKind::output, 0, 5),
                                 bytes_of("hello"), quota, random, files);
  }
  std::size_t index_entries() { return s.open().state.records.size(); }
};

TEST(RecordingWriter, WritesAVerifiableRecordingAndRegistersIt) {
  WriterFixture f;
  auto writer = f.create();
  ASSERT_TRUE(writer) << message(writer);
  EXPECT_EQ(writer->bytes_written(), std::filesystem::file_size(f.path));
  // 16 bytes of magic and prefixes beside the two payloads.
  platform::file_io::ReadableFile file =
      *capture_file::open_checked_recording_file(f.path, capture_file::kScanSizeBound);
  std::string key_frame;
  std::uint8_t magic[8];
  ASSERT_EQ(file.read_up_to(magic).value(), 8u);
  ASSERT_TRUE(*capture_file::read_recording_frame(file, 4096, key_frame));
  std::string event_frame;
  ASSERT_TRUE(
      *capture_file::read_recording_frame(file, capture_file::kEventFrameLimit, event_frame));
  EXPECT_EQ(writer->bytes_written(), 16 + key_frame.size() + event_frame.size());

  ASSERT_TRUE(
      append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8), bytes_of("abc")));
  EXPECT_EQ(writer->bytes_written(), std::filesystem::file_size(f.path));
  ASSERT_TRUE(append_recording_event(*writer, f.header(3, RecordKind::end, 8, 8), {}));
  EXPECT_TRUE(writer->ended());
  EXPECT_EQ(message(append_recording_event(*writer, f.header(4, RecordKind::output, 8, 9),
                                           bytes_of("x"))),
            "Recording cannot accept more events.");

  auto outcome = capture_file::scan_recording_for_cleanup(f.path, f.s.key, f.binding,
                                                          capture_file::kScanSizeBound);
  ASSERT_TRUE(outcome) << message(outcome);
  EXPECT_EQ(outcome->events, 3u);
  EXPECT_TRUE(outcome->complete);
  auto storage = f.s.open();
  EXPECT_EQ(storage.state.records.at(f.binding.recording_id).created_ms,
            f.header(1, RecordKind::output, 0, 5).wall_time_ms);
}

TEST(RecordingWriter, FirstEventMustBeData) {
  WriterFixture f;
  EXPECT_EQ(message(create_recording_file(f.path, f.s.key, f.header(1, RecordKind::end, 0, 0), {},
                                          kDefaultFileQuota, f.random)),
            "Recording must start with a data event.");
  EXPECT_EQ(message(create_recording_file(f.path, f.s.key, f.header(2, RecordKind::output, 0, 1),
                                          bytes_of("x"), kDefaultFileQuota, f.random)),
            "Recording must start with a data event.");
  EXPECT_FALSE(std::filesystem::exists(f.path));
  EXPECT_FALSE(std::filesystem::exists(f.s.dir / "storage.vmeta"));
}

TEST(RecordingWriter, FileQuotaAtCreate) {
  std::uint64_t size = 0;
  {
    WriterFixture probe;
    size = probe.create()->bytes_written();
  }
  WriterFixture f;
  EXPECT_EQ(message(f.create(size - 1)), "Recording file quota reached.");
  EXPECT_FALSE(std::filesystem::exists(f.s.dir / "storage.vmeta"));
  WriterFixture exact;
  auto writer = exact.create(size);
  ASSERT_TRUE(writer) << message(writer);
  EXPECT_EQ(writer->bytes_written(), size);
  // The next frame would pass the quota: the writer fails for good.
  EXPECT_EQ(message(append_recording_event(*writer, exact.header(2, RecordKind::output, 5, 6),
                                           bytes_of("x"))),
            "Recording file quota reached.");
  EXPECT_TRUE(writer->failed());
  EXPECT_EQ(message(append_recording_event(*writer, exact.header(3, RecordKind::output, 6, 7),
                                           bytes_of("y"))),
            "Recording cannot accept more events.");
  EXPECT_EQ(std::filesystem::file_size(exact.path), size);
}

TEST(RecordingWriter, ExistingUnregisteredFileIsNotTouched) {
  WriterFixture f;
  test_support::write_file(f.path, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(message(f.create()), "Recording file unavailable.");
  EXPECT_EQ(test_support::read_file(f.path), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(f.index_entries(), 1u);
  // Registered once: a second create conflicts in the index.
  std::filesystem::remove(f.path);
  EXPECT_EQ(message(f.create()), "Recording metadata scope or identity conflict.");
}

TEST(RecordingWriter, ForeignHeaderIsRefusedWithoutFailingTheWriter) {
  WriterFixture f;
  auto writer = f.create();
  ASSERT_TRUE(writer);
  RecordHeader foreign = f.header(2, RecordKind::output, 5, 6);
  foreign.session_id = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(message(append_recording_event(*writer, foreign, bytes_of("x"))),
            "Recording scope mismatch.");
  EXPECT_FALSE(writer->failed());
  EXPECT_TRUE(
      append_recording_event(*writer, f.header(2, RecordKind::output, 5, 6), bytes_of("x")));
}

TEST(RecordingWriter, StorageQuotaStopsTheRecording) {
  WriterFixture f;
  {
    auto storage = f.s.open();
    ASSERT_TRUE(
        capture_storage::set_recording_storage_policy(storage, {30, 365, 1'048'576, 1'048'576}));
  }
  auto writer = f.create();
  ASSERT_TRUE(writer);
  // Another recording fills the workspace almost to the brim.
  test_support::write_file(f.s.dir / "filler.vrec",
                           std::vector<std::uint8_t>(1'048'576 - writer->bytes_written() - 10, 0));
  EXPECT_EQ(message(append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8),
                                           bytes_of("abc"))),
            "Recording workspace quota reached; capture is incomplete. Held recordings are "
            "preserved.");
  EXPECT_TRUE(writer->failed());
}

// Nothing of the index is kept between events: an index that grew or
// shrank since the last append is read whole again, and a policy another
// open committed meanwhile governs the very next event.
TEST(RecordingWriter, EachAppendReadsTheIndexAsItIsThen) {
  WriterFixture f;
  auto writer = f.create();
  ASSERT_TRUE(writer) << message(writer);
  std::uint64_t index = 2;
  std::uint64_t offset = 5;
  auto append = [&](std::size_t bytes) {
    const std::string text(bytes, 'x');
    auto appended = append_recording_event(
        *writer, f.header(index, RecordKind::output, offset, offset + bytes), bytes_of(text));
    index += 1;
    offset += bytes;
    return message(appended);
  };
  ASSERT_EQ(append(3), "ok");
  {
    auto storage = f.s.open();
    for (int i = 0; i < 600; ++i)
      storage.state.records[storage_testing::uuid_number(i)] = capture_storage::Metadata{
          std::string(test_support::kSessionId), 1, i % 2 == 0, std::nullopt};
    ASSERT_TRUE(capture_storage::save_recording_storage(storage));
  }
  EXPECT_EQ(append(3), "ok");
  {
    auto storage = f.s.open();
    EXPECT_EQ(storage.state.records.size(), 601u);
    std::erase_if(storage.state.records,
                  [&](const auto& entry) { return entry.first != f.binding.recording_id; });
    ASSERT_TRUE(capture_storage::save_recording_storage(storage));
  }
  EXPECT_EQ(append(3), "ok");
  {
    auto storage = f.s.open();
    EXPECT_EQ(storage.state.records.size(), 1u);
    ASSERT_TRUE(capture_storage::set_recording_storage_policy(storage, {30, 365, 1'048'576, 4096}));
  }
  EXPECT_EQ(append(4000), "Recording file quota reached; capture is incomplete.");
  EXPECT_TRUE(writer->failed());
  EXPECT_EQ(writer->bytes_written(), std::filesystem::file_size(f.path));
}

// An index changed behind the writer's back fails the next event's
// authentication, however many events it authenticated before.
TEST(RecordingWriter, ATamperedIndexIsRefusedOnTheNextAppend) {
  WriterFixture f;
  auto writer = f.create();
  ASSERT_TRUE(writer) << message(writer);
  ASSERT_TRUE(
      append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8), bytes_of("abc")));
  const std::filesystem::path index = f.s.dir / "storage.vmeta";
  std::string text;
  {
    std::ifstream in(index, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One base64 character of the ciphertext's middle, swapped for another.
  const std::size_t ciphertext = text.find(R"("ciphertext":")") + 14;
  const std::size_t at = ciphertext + (text.size() - 2 - ciphertext) / 2;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  std::ofstream(index, std::ios::binary | std::ios::trunc) << text;
  const std::uint64_t before = writer->bytes_written();
  EXPECT_EQ(message(append_recording_event(*writer, f.header(3, RecordKind::output, 8, 11),
                                           bytes_of("def"))),
            "Recording storage metadata authentication failed.");
  EXPECT_TRUE(writer->failed());
  EXPECT_EQ(std::filesystem::file_size(f.path), before);
}

TEST(RecordingWriter, OversizedSnapshotFrame) {
  WriterFixture f;
  auto writer = f.create();
  ASSERT_TRUE(writer);
  const std::string big(3'000'000, '\xff');
  EXPECT_EQ(message(append_recording_event(*writer, f.header(2, RecordKind::snapshot, 5, 5),
                                           bytes_of(big))),
            "Recording frame exceeds limit.");
  EXPECT_TRUE(writer->failed());
}

// A disk that fills up while a frame is written: the file is cut back to
// its last complete frame, so the events before it stay readable (the
// recording reads as incomplete, like one whose session ended without its
// end event); the writer refuses further events.
TEST(RecordingFullDisk, AFrameWrittenPartWayIsCutBack) {
  WriterFixture f;
  test_support::FileFaults faults;
  auto writer = f.create(kDefaultFileQuota, faults.io());
  ASSERT_TRUE(writer) << message(writer);
  ASSERT_TRUE(
      append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8), bytes_of("abc")));
  const std::uint64_t complete = writer->bytes_written();
  // The next frame (one write: its length, then its payload) stops after
  // 100 bytes of its payload.
  faults.fail_at({platform::file_io::FileOp::write, f.path.filename().string(), 1}, ENOSPC,
                 4 + 100);
  EXPECT_EQ(message(append_recording_event(*writer, f.header(3, RecordKind::output, 8, 11),
                                           bytes_of("def"))),
            "Recording disk write failed.");
  EXPECT_TRUE(writer->failed());
  EXPECT_EQ(writer->bytes_written(), complete);
  EXPECT_EQ(std::filesystem::file_size(f.path), complete);
  capture_file::CatalogTally tally;
  auto scan = capture_file::scan_recording_catalog(f.path, f.s.key, f.binding,
                                                   capture_file::kScanSizeBound, tally);
  ASSERT_TRUE(scan) << message(scan);
  EXPECT_EQ(scan->events, 2u);
  EXPECT_FALSE(scan->complete);
  EXPECT_EQ(tally.output_bytes, 8u);
  EXPECT_EQ(message(append_recording_event(*writer, f.header(3, RecordKind::output, 8, 11),
                                           bytes_of("def"))),
            "Recording cannot accept more events.");
}

// When the cut fails as well, the file keeps what the write left, as before;
// the failed writer appends nothing more, so readers stop before that frame
// and the recording reads as the events before it.
TEST(RecordingFullDisk, AFailedCutLeavesTheFileEndingInsideTheFrame) {
  WriterFixture f;
  test_support::FileFaults faults;
  auto writer = f.create(kDefaultFileQuota, faults.io());
  ASSERT_TRUE(writer) << message(writer);
  const std::uint64_t complete = writer->bytes_written();
  const std::string name = f.path.filename().string();
  faults.fail_at({platform::file_io::FileOp::write, name, 1}, ENOSPC, 4 + 100);
  faults.fail_at({platform::file_io::FileOp::truncate, name, 1}, EIO);
  EXPECT_EQ(message(append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8),
                                           bytes_of("abc"))),
            "Recording disk write failed.");
  EXPECT_EQ(std::filesystem::file_size(f.path), complete + 4 + 100);
  auto scan = capture_file::scan_recording_for_cleanup(f.path, f.s.key, f.binding,
                                                       capture_file::kScanSizeBound);
  ASSERT_TRUE(scan) << message(scan);
  EXPECT_EQ(scan->events, 1u);
  EXPECT_FALSE(scan->complete);
  EXPECT_EQ(std::filesystem::file_size(f.path), complete + 4 + 100);
}

// While its writer may still append, a frame the writer has not finished is
// one still being written: readers of this process refuse it as truncated.
TEST(RecordingWriter, AFrameStillBeingWrittenReadsAsTruncated) {
  WriterFixture f;
  auto created = f.create();
  ASSERT_TRUE(created) << message(created);
  std::optional<RecordingWriter> writer(std::move(*created));
  {
    std::ofstream out(f.path, std::ios::binary | std::ios::app);
    out.write("\0\0\1", 3);  // the start of a frame's length
  }
  const auto scan = [&] {
    return message(capture_file::scan_recording_for_cleanup(f.path, f.s.key, f.binding,
                                                            capture_file::kScanSizeBound));
  };
  EXPECT_EQ(scan(), "Recording frame truncated.");
  writer.reset();  // the session let it go: nothing will finish the frame
  EXPECT_EQ(scan(), "ok");
}

// A failure while the file is created is not cut back: nothing of the file
// is rolled back at create.
TEST(RecordingFullDisk, ACreateThatFailsPartWayKeepsWhatWasWritten) {
  WriterFixture f;
  test_support::FileFaults faults;
  faults.fail_at({platform::file_io::FileOp::write, f.path.filename().string(), 3}, ENOSPC, 10);
  EXPECT_EQ(message(f.create(kDefaultFileQuota, faults.io())), "Recording disk write failed.");
  EXPECT_EQ(std::filesystem::file_size(f.path), 8u + 4u + 10u);
  EXPECT_EQ(f.index_entries(), 1u);
}

// Each frame is flushed before the writer counts it written: a flush that
// fails (an I/O error the disk reports only then) fails the create or the
// event, and the writer takes no more events after it.
TEST(RecordingFullDisk, AFailedFlushFailsTheFrame) {
  const struct {
    const char* name;
    int flush;  // which flush of the recording file fails, counted from the create
  } cases[] = {
      {"the key frame at create", 1},
      {"the first event at create", 2},
      {"an appended event", 3},
  };
  for (const auto& c : cases) {
    WriterFixture f;
    test_support::FileFaults faults;
    faults.fail_at({platform::file_io::FileOp::sync_file, f.path.filename().string(), c.flush},
                   EIO);
    auto writer = f.create(kDefaultFileQuota, faults.io());
    if (c.flush <= 2) {
      EXPECT_EQ(message(writer), "Recording disk write failed.") << c.name;
      continue;
    }
    ASSERT_TRUE(writer) << c.name << ": " << message(writer);
    EXPECT_EQ(message(append_recording_event(*writer, f.header(2, RecordKind::output, 5, 8),
                                             bytes_of("abc"))),
              "Recording disk write failed.")
        << c.name;
    EXPECT_TRUE(writer->failed()) << c.name;
  }
}

}  // namespace capture_writer_test
}  // namespace
}  // namespace tessaline::terminal::capture_writer
