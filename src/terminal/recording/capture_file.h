// Recording files: the 8-byte magic "VWREC001", one key frame holding the
// recording's data key wrapped under the workspace wrapping key, then one
// frame per sealed event; a frame is a 4-byte big-endian length and that
// many bytes of record JSON. Nothing else is in a file, so every reader walks
// the frames from the start.
//
// Here are the frame readers (file, memory, byte budget), the opening of a
// file, the whole-file validation every scan runs, and the scans that need
// no storage index. A scan accepts a file only when every frame was read,
// decrypted and authenticated; a bad frame fails the scan as a whole.
//
// A file that ends inside a frame (its length or its payload cut short)
// means one of two things. While a writer of this process has the file
// open, the frame is still being written and the reader refuses it as
// truncated. Otherwise its writer is gone (killed, or the machine lost
// power, during an append) and the frame can never be finished: the read
// ends there as at a frame boundary, so the events before it stay the
// recording, listed as incomplete. Nothing is ever written to mend the
// file, and a frame that is whole but fails its checks is still refused.
//
// Thread-safety: nothing is shared but the set of files being written,
// guarded by its own leaf lock. Each reader opens its own handle (the file
// stays readable, writable and removable by others meanwhile) and takes no
// other lock; a handle belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::terminal::capture_file {

using capture_records::RecordHeader;
using capture_records::WrapBinding;
using capture_records::WrappedDek;
using platform::file_io::ReadableFile;

inline constexpr std::string_view kRecordingMagic = "VWREC001";
inline constexpr std::string_view kRecordingExtension = ".vrec";
inline constexpr std::uint32_t kKeyFrameLimit = 4096;
inline constexpr std::uint32_t kEventFrameLimit = 8'392'704;
inline constexpr std::uint64_t kMaxEvents = 1'000'000;
inline constexpr std::uint64_t kScanSizeBound = 1'073'741'824;
inline constexpr std::uint64_t kContextSizeBound = 67'108'864;

// What a file that ends inside a frame means to a reader (see above).
enum class TornFrame {
  refused,      // "Recording frame truncated.": a writer may still finish it
  ends_frames,  // the end of the frames: its writer is gone
};

// Marks a recording file as being written by this process for as long as
// it lives; its writer holds one from the file's creation until it can
// write no more. Movable; an empty mark marks nothing.
class WrittenRecording {
 public:
  WrittenRecording() = default;
  explicit WrittenRecording(const platform::file_io::FileIdentity& file);
  WrittenRecording(WrittenRecording&& other) noexcept : file_(std::exchange(other.file_, {})) {}
  WrittenRecording& operator=(WrittenRecording&& other) noexcept;
  WrittenRecording(const WrittenRecording&) = delete;
  WrittenRecording& operator=(const WrittenRecording&) = delete;
  ~WrittenRecording() { release(); }
  void release() noexcept;

 private:
  std::optional<platform::file_io::FileIdentity> file_;
};

// `refused` while a writer of this process holds a mark on the opened
// file, else `ends_frames`.
TornFrame torn_frame_rule(const ReadableFile& file);

// Opens the path for reading; a symbolic link is followed as an ordinary
// open does. "Recording file unavailable." when it cannot be opened or its
// metadata read; "Recording file exceeds limit or has invalid type." when
// it is not a regular file or holds more than size_bound bytes.
Result<ReadableFile> open_checked_recording_file(
    const std::filesystem::path& path, std::uint64_t size_bound,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// The next frame's payload into `payload`; false at a clean end of the
// frames, and at a torn one when `torn` says so. "Recording read failed.",
// "Recording frame truncated." and "Recording frame exceeds limit."
// otherwise (a read error inside a frame is always the truncation).
Result<bool> read_recording_frame(ReadableFile& file, std::uint32_t limit, std::string& payload,
                                  TornFrame torn = TornFrame::refused);

struct MemoryCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// The same over bytes in memory: the payload is a view into them.
Result<std::optional<std::string_view>> read_recording_frame_in_memory(
    MemoryCursor& cursor, std::uint32_t limit, TornFrame torn = TornFrame::refused);

// A reader that may deliver at most `remaining` more bytes of a file.
struct BudgetedReader {
  ReadableFile* file;
  std::uint64_t remaining = 0;
  std::uint64_t consumed = 0;
};

// Fills `out`; "Recording scan limit reached." when the budget is spent
// while the file goes on, "Recording file truncated." at an early end.
Result<void> read_exact_budgeted(BudgetedReader& reader, std::span<std::uint8_t> out);
// The budget running out inside a frame is its truncation; only the end
// of the file itself is a torn end.
Result<bool> read_recording_frame_budgeted(BudgetedReader& reader, std::uint32_t limit,
                                           std::string& payload,
                                           TornFrame torn = TornFrame::refused);

// Checks the magic and reads the key frame of an opened file: "Recording
// key missing." when the frames end first.
Result<WrappedDek> read_recording_head(ReadableFile& file, TornFrame torn = TornFrame::refused);

// Opens, checks the magic, reads the key frame and closes: the recording's
// binding as the file states it, neither unwrapped nor compared.
Result<WrappedDek> open_recording_file(
    const std::filesystem::path& path, std::uint64_t size_bound,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// Each ".vrec" entry of a directory (valid UTF-8 names only), in listing
// order, with its status read without following links. `listing_failure`
// when the directory cannot be opened or read, `status_failure` when an
// entry's status cannot be read; the visitor's failure ends the walk.
struct RecordingDirEntry {
  std::string_view recording_id;  // the name without ".vrec"
  std::string_view name;
  std::uint64_t size = 0;
  bool directory_or_link = false;
};
Result<void> walk_recording_directory(
    const std::filesystem::path& directory, std::string_view listing_failure,
    std::string_view status_failure,
    const std::function<Result<void>(const RecordingDirEntry&)>& visit,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

struct ScanOutcome {
  std::uint64_t events = 0;
  bool complete = false;
};

// The work of one scan on an event that passed every check; its plaintext
// is wiped when the call returns.
using EventWork =
    std::function<Result<void>(const RecordHeader& header, std::span<const std::uint8_t> plain)>;

// The whole-file validation with the caller's work per event: the scan
// family's common body. The search scan builds on it.
Result<ScanOutcome> scan_recording_events(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const WrapBinding& expected, std::uint64_t size_bound, const EventWork& work,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

// The same validation read through a byte budget: the size bound at open
// and the reader's allowance are both `budget`. Answers the outcome and the
// bytes the reader delivered (magic, length prefixes and payloads).
struct BudgetedScan {
  ScanOutcome outcome;
  std::uint64_t bytes_consumed = 0;
};
Result<BudgetedScan> scan_recording_events_budgeted(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> wrapping_key,
                                                    const WrapBinding& expected,
                                                    std::uint64_t budget, const EventWork& work);

// The plaintext of a snapshot event: {basis, image} with the screen
// snapshot's eight members.
struct StoredImage {
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::array<std::uint16_t, 2> cursor{};
  bool alternate_screen = false;
  std::vector<std::uint8_t> ansi;
  std::string text;
};

struct StoredSnapshot {
  std::string basis;
  StoredImage image;
};

// One JSON object, nothing but blanks after it; the reader's own text on a
// failure (callers answer their own sentence).
Result<StoredSnapshot> read_stored_snapshot(std::span<const std::uint8_t> plain);

// A stored snapshot fits the event that carries it: basis
// "consented_output_only", the image's sequence and accepted bytes equal to
// the event's sequence and start offset, 4 to 300 rows, 10 to 500 columns,
// at most 8,000,000 bytes of formatted contents and at most `most_text` of
// plain text (the snapshot request and the context read bound it apart).
bool stored_snapshot_fits_event(const StoredSnapshot& stored, const RecordHeader& header,
                                std::size_t most_text);

// The same validation over a recording held in memory (the magic
// included); `torn` is the rule of the file the bytes were read from.
Result<ScanOutcome> validate_recording_bytes(std::span<const std::uint8_t> file_bytes,
                                             std::span<const std::uint8_t> wrapping_key,
                                             const WrapBinding& expected,
                                             TornFrame torn = TornFrame::refused);

struct CatalogTally {
  std::optional<std::uint64_t> first_wall_time_ms;
  std::uint64_t last_wall_time_ms = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t gaps = 0;
  std::uint64_t snapshots = 0;
};

struct EventsPageRequest {
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
  std::vector<RecordHeader> headers;
};

struct SnapshotRequest {
  std::uint64_t target = 0;
  // {"event_index","sequence","accepted_bytes","rows","cols",
  //  "alternate_screen","text","basis"} once the target event was read.
  std::optional<Json> view;
};

// The two scans of the storage index read through the store's file layer.
Result<ScanOutcome> scan_recording_for_cleanup(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const WrapBinding& expected, std::uint64_t size_bound,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());
Result<ScanOutcome> scan_recording_catalog(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> wrapping_key,
                                           const WrapBinding& expected, std::uint64_t size_bound,
                                           CatalogTally& tally);
Result<ScanOutcome> scan_recording_first_time(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const WrapBinding& expected, std::uint64_t size_bound, std::optional<std::uint64_t>& first_time,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());
Result<ScanOutcome> scan_recording_events_page(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> wrapping_key,
                                               const WrapBinding& expected,
                                               std::uint64_t size_bound,
                                               EventsPageRequest& request);
Result<ScanOutcome> scan_recording_snapshot(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> wrapping_key,
                                            const WrapBinding& expected, std::uint64_t size_bound,
                                            SnapshotRequest& request);

}  // namespace tessaline::terminal::capture_file
