/*
 * Reads sealed recording files: a magic, a frame with the wrapped data key, then event frames,
 * each frame led by a four-byte big-endian length. Frames come from a plain file, a file under a
 * byte budget, or memory, and all three feed one loop that checks order, binding and nonces,
 * decrypts the event and passes it to an optional callback. The catalog, first-time, page and
 * snapshot scans are small callbacks over the same file scan. A process-wide list of files being
 * written decides whether a frame cut off by the end of the file is an error or just ends the
 * frames.
 */
#include "src/terminal/recording/capture_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/poisonable_mutex.h"
#include "common/utf8.h"
#include "src/records/fixed_array.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::capture_file {

// Found by the record reader through the record types' namespace.
constexpr auto describe_record(records::RecordTag<StoredImage>) {
  using records::field;
  return records::record<StoredImage>(
      "Snapshot", field("sequence", &StoredImage::sequence),
      field("accepted_bytes", &StoredImage::accepted_bytes), field("cols", &StoredImage::cols),
      field("rows", &StoredImage::rows), field("cursor", &StoredImage::cursor),
      field("alternate_screen", &StoredImage::alternate_screen), field("ansi", &StoredImage::ansi),
      field("text", &StoredImage::text));
}

constexpr auto describe_record(records::RecordTag<StoredSnapshot>) {
  using records::field;
  return records::record<StoredSnapshot>("StoredSnapshot", field("basis", &StoredSnapshot::basis),
                                         field("image", &StoredSnapshot::image));
}

namespace {

using capture_crypto::RecordingCipher;
using capture_records::RecordKind;

constexpr std::size_t kReadAhead = 64 * 1024;

// Each byte is widened before its shift; left as a promoted int, a first byte of 0x80 or more
// would be shifted into the sign bit. The bytes 00 00 01 2C give 300.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Lets a read fill the string's own storage. The span covers the current size, so callers resize
// first and take the span afterwards.
std::span<std::uint8_t> writable_bytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// One read request; "Recording read failed." when it fails.
Result<std::size_t> read_once(ReadableFile& file, std::span<std::uint8_t> out) {
  auto count = file.read_some(out);
  if (!count) return fail("Recording read failed.");
  // Fewer bytes than asked for still count as success, and 0 stands for the end of the file. A
  // caller that needs an exact amount has to loop.
  return *count;
}

// An early end is kept apart from a read error because the torn-frame rule may forgive the first
// but not the second.
enum class Fill { full, ended, failed };

// Whether `out` was filled, or the file ended first, or a read failed.
Fill fill_exactly(ReadableFile& file, std::span<std::uint8_t> out) {
  auto count = file.read_up_to(out);
  if (!count) return Fill::failed;
  return *count == out.size() ? Fill::full : Fill::ended;
}

// The file ended inside a frame.
Result<bool> torn_end(TornFrame torn) {
  // The same answer as a clean end between frames, so a recording cut off in its last frame still
  // yields the events before the cut.
  if (torn == TornFrame::ends_frames) return false;
  return fail("Recording frame truncated.");
}

// The rest of a frame read from a file: a read error is always the
// truncation, an early end is the torn end.
Result<bool> fill_frame_part(ReadableFile& file, std::span<std::uint8_t> out, TornFrame torn) {
  switch (fill_exactly(file, out)) {
    case Fill::full:
      return true;
    case Fill::ended:
      return torn_end(torn);
    // Leaves the switch for the error below, so a failed read is not taken for the end of the
    // recording even where torn frames are allowed.
    case Fill::failed:
      break;
  }
  return fail("Recording frame truncated.");
}

// The identities of the recording files this process has open for
// writing, one entry per writer; a leaf lock, held for a lookup or an
// insertion only.
PoisonableMutex<std::vector<platform::file_io::FileIdentity>>& written_recordings() {
  // Built on the first call, so it does not depend on the order in which static objects of other
  // source files are set up.
  static PoisonableMutex<std::vector<platform::file_io::FileIdentity>> files;
  return files;
}

// Exactly-sized reads through a byte budget: true once `out` is full,
// false when the file ends first; "Recording scan limit reached." when the
// budget is spent while the file goes on.
Result<bool> fill_budgeted(BudgetedReader& reader, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Bytes are still wanted but the budget is spent. Reading one byte more tells a file that ends
    // exactly at the budget from one that goes on: with a budget of 100, a file of 100 bytes gives
    // false and one of 101 gives the limit error.
    if (reader.remaining == 0) {
      std::uint8_t probe = 0;
      auto count = reader.file->read_some(std::span<std::uint8_t>(&probe, 1));
      if (!count) return fail("Recording file truncated.");
      if (*count == 1) return fail("Recording scan limit reached.");
      return false;
    }
    // Capped by the budget, so the subtraction below cannot wrap. With 10 bytes wanted and 4
    // remaining it asks for 4, and the next turn ends at the probe.
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - filled, reader.remaining));
    const std::size_t count = TRY(read_once(*reader.file, out.subspan(filled, ask)));
    if (count == 0) return false;
    filled += count;
    // Both counters move by the bytes really read, so their sum stays the budget the reader
    // started with.
    reader.remaining -= count;
    reader.consumed += count;
  }
  return true;
}

// Inside a frame, an error from the read below, a spent budget included, is reported as a
// truncated frame. An early end is left to the torn-frame rule.
Result<bool> fill_budgeted_frame_part(BudgetedReader& reader, std::span<std::uint8_t> out,
                                      TornFrame torn) {
  auto filled = fill_budgeted(reader, out);
  if (!filled) return fail("Recording frame truncated.");
  if (!*filled) return torn_end(torn);
  return true;
}

// Runs before a buffer is sized or a payload is sliced from the length. A length equal to the
// limit passes; zero is refused, so an accepted frame has at least one byte.
Result<std::uint32_t> checked_length(const std::uint8_t* bytes, std::uint32_t limit) {
  const std::uint32_t length = big_endian(bytes);
  if (length == 0 || length > limit) return fail("Recording frame exceeds limit.");
  return length;
}

// The frames of an open file read through a byte budget, one reused buffer.
struct BudgetedFrames {
  BudgetedReader& reader;
  TornFrame torn;
  std::string buffer;
  // The view points into the buffer, which the next call overwrites, so a frame has to be used up
  // before the next one is asked for.
  Result<std::optional<std::string_view>> operator()(std::uint32_t limit) {
    if (!TRY(read_recording_frame_budgeted(reader, limit, buffer, torn))) return std::nullopt;
    return std::string_view(buffer);
  }
};

// The frames of an open file, one reused buffer.
struct FileFrames {
  ReadableFile& file;
  TornFrame torn;
  std::string buffer;
  Result<std::optional<std::string_view>> operator()(std::uint32_t limit) {
    if (!TRY(read_recording_frame(file, limit, buffer, torn))) return std::nullopt;
    return std::string_view(buffer);
  }
};

// Needs no buffer: its views point straight into the cursor's bytes, which must outlive them.
struct MemoryFrames {
  MemoryCursor& cursor;
  TornFrame torn;
  Result<std::optional<std::string_view>> operator()(std::uint32_t limit) {
    return read_recording_frame_in_memory(cursor, limit, torn);
  }
};

// Takes the optional a frame source answers, so that the end of the file before any key frame
// becomes an error here instead of an empty result.
Result<WrappedDek> decode_key_frame(std::optional<std::string_view> frame) {
  if (!frame) return fail("Recording key missing.");
  auto dek = capture_records::read_wrapped_dek(*frame);
  if (!dek) return fail("Recording key invalid.");
  return std::move(*dek);
}

Result<void> check_magic(std::span<const std::uint8_t> head) {
  // Tested first because the comparison below reads the magic's full length. Bytes after the magic
  // are ignored, so a whole file may be passed.
  if (head.size() < kRecordingMagic.size()) return fail("Recording file truncated.");
  if (!std::equal(kRecordingMagic.begin(), kRecordingMagic.end(), head.begin()))
    return fail("Recording file version invalid.");
  return {};
}

// The snapshot event checked against its header and the scan's bounds, as
// the view the scan answers.
Result<Json> snapshot_view_of_event(const RecordHeader& header,
                                    std::span<const std::uint8_t> plain) {
  auto stored = read_stored_snapshot(plain);
  if (!stored) return fail("Recording snapshot invalid.");
  // An image that parses but disagrees with its header gets the same error as one that does not
  // parse.
  if (!stored_snapshot_fits_event(*stored, header, 1'000'000))
    return fail("Recording snapshot invalid.");
  const StoredImage& image = stored->image;
  // The view carries the plain text and leaves out the image's ANSI form and cursor.
  Json view = Json::object();
  view["event_index"] = header.event_index;
  view["sequence"] = header.sequence;
  view["accepted_bytes"] = image.accepted_bytes;
  view["rows"] = image.rows;
  view["cols"] = image.cols;
  view["alternate_screen"] = image.alternate_screen;
  view["text"] = image.text;
  view["basis"] = stored->basis;
  return view;
}

// Every event frame after the header, in order: each decoded, checked
// against the recording's binding and order, authenticated and handed to the
// work; the plaintext is wiped (SecretBytes) on every path.
template <class NextFrame>
Result<ScanOutcome> validate_events(NextFrame& next_frame, RecordingCipher& cipher,
                                    const WrapBinding& expected, const EventWork* work) {
  // Event indexes start at 1 and rise by one, so a removed, repeated or swapped event shows up as
  // a wrong index.
  std::uint64_t expected_index = 1;
  std::uint64_t events = 0;
  std::optional<std::uint64_t> previous_sequence;
  // The scan keeps its own set because opening an event does not consult the nonces recorded in
  // the cipher.
  capture_crypto::NonceSet nonces = capture_crypto::new_nonce_set();
  bool ended = false;
  // One plaintext buffer for the whole scan: each event's plaintext is
  // wiped once its work is done, the buffer itself when it is released.
  SecretBytes plain;
  for (;;) {
    const std::optional<std::string_view> frame = TRY(next_frame(kEventFrameLimit));
    // No further frame. A recording without events is an error, but one without an end event is
    // not: three events and then a cut give a count of 3 and false, and the caller decides whether
    // that is enough.
    if (!frame) {
      if (events == 0) return fail("Recording has no events.");
      return ScanOutcome{events, ended};
    }
    // Looks at the state left by the previous turn: a frame after the end event is refused before
    // it is decoded, and so is one beyond the event limit.
    if (ended || events >= kMaxEvents) return fail("Recording event count invalid.");
    auto record = capture_records::read_encrypted_record(*frame);
    if (!record) return fail("Recording event invalid.");
    const RecordHeader& header = record->header;
    // Sequences may repeat but not fall: 5, 5, 6 passes and 5, 4 fails. The insert stands last
    // because it changes the set, so a nonce is entered only once the other checks have passed.
    if (!capture_records::header_has_binding(header, expected) ||
        header.event_index != expected_index ||
        (previous_sequence && header.sequence < *previous_sequence) ||
        !nonces.insert(record->nonce))
      return fail("Recording order or scope invalid.");
    // The header's text is the associated data of the seal, so a changed header fails here. The
    // work must come after this call, or it would act on values not yet authenticated.
    TRY(capture_crypto::open_recording_event_into(cipher, *record, plain));
    if (work != nullptr) {
      auto done = (*work)(header, plain);
      // Comes before the result is examined, so that work which fails also leaves no plaintext in
      // the buffer.
      OPENSSL_cleanse(plain.data(), plain.size());
      if (!done) return fail(std::move(done).error());
    }
    expected_index += 1;
    events += 1;
    // The header belongs to the record, which is gone at the end of this turn, so what the next
    // turn compares against is copied out.
    previous_sequence = header.sequence;
    ended = header.kind == RecordKind::end;
  }
}

}  // namespace

WrittenRecording::WrittenRecording(const platform::file_io::FileIdentity& file) {
  // A poisoned set (a holder threw) is never read again: the file then
  // counts as not being written, as after a crash.
  if (auto files = written_recordings().lock()) {
    (*files)->push_back(file);
    // Set after the entry is in the list, so release() looks for an entry only if this object
    // added one. If the lock was refused, the member stays empty and release() does nothing.
    file_ = file;
  }
}

// Gives up its own entry before taking over the other's. The exchange leaves the other object
// empty, so one entry is not removed twice; without the self test, assigning an object to itself
// would drop its entry.
WrittenRecording& WrittenRecording::operator=(WrittenRecording&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

// Takes the lock even when the list is poisoned, so that the entry is still removed. One matching
// entry is erased, not all of them: if two writers had registered the same file, the other's entry
// stays. A second call finds the member empty and returns.
void WrittenRecording::release() noexcept {
  if (!file_) return;
  auto files = written_recordings().lock_through_poison();
  const auto found = std::find(files->begin(), files->end(), *file_);
  if (found != files->end()) files->erase(found);
  file_.reset();
}

// Looks for the identity of the opened file rather than its path, so the answer belongs to the
// very file being read. A file in the list gets the strict rule. If the list is poisoned, the file
// counts as not being written.
TornFrame torn_frame_rule(const ReadableFile& file) {
  auto files = written_recordings().lock();
  if (!files) return TornFrame::ends_frames;
  const bool written =
      std::find((*files)->begin(), (*files)->end(), file.identity()) != (*files)->end();
  return written ? TornFrame::refused : TornFrame::ends_frames;
}

Result<ReadableFile> open_checked_recording_file(const std::filesystem::path& path,
                                                 std::uint64_t size_bound,
                                                 const platform::file_io::FileIo& files) {
  using platform::file_io::FileErrorKind;
  auto file = files.open_regular_for_read(path, size_bound, platform::file_io::Links::follow);
  if (file) {
    // A frame is read as its length, then its payload: without a buffer a
    // scan would ask the kernel three times for every event.
    file->read_ahead(kReadAhead);
    return std::move(*file);
  }
  // A wrong type and an excessive size share one message; the remaining open errors, such as a
  // missing file, are reported as unavailable.
  if (file.error().kind == FileErrorKind::not_regular ||
      file.error().kind == FileErrorKind::too_large)
    return fail("Recording file exceeds limit or has invalid type.");
  return fail("Recording file unavailable.");
}

// True means the payload holds a whole frame. After false it may hold part of a torn one, so its
// content must not be used.
Result<bool> read_recording_frame(ReadableFile& file, std::uint32_t limit, std::string& payload,
                                  TornFrame torn) {
  std::uint8_t length_bytes[4];
  // The first length byte is read alone because the end of the file is clean only here. If two
  // bytes are left, this read takes one, the next gets one of its three, and the torn-frame rule
  // decides.
  if (TRY(read_once(file, std::span<std::uint8_t>(length_bytes, 1))) == 0) return false;
  if (!TRY(fill_frame_part(file, std::span<std::uint8_t>(length_bytes + 1, 3), torn))) return false;
  const std::uint32_t length = TRY(checked_length(length_bytes, limit));
  // Allocated only now, so a damaged length never costs more than the limit.
  payload.resize(length);
  return fill_frame_part(file, writable_bytes(payload), torn);
}

Result<std::optional<std::string_view>> read_recording_frame_in_memory(MemoryCursor& cursor,
                                                                       std::uint32_t limit,
                                                                       TornFrame torn) {
  // The position must not lie beyond the end of the bytes, or this subtraction would wrap to a
  // huge count.
  const std::size_t left = cursor.bytes.size() - cursor.position;
  if (left == 0) return std::nullopt;
  const auto torn_here = [torn]() -> Result<std::optional<std::string_view>> {
    TRY(torn_end(torn));
    return std::nullopt;
  };
  if (left < 4) return torn_here();
  const std::uint32_t length = TRY(checked_length(cursor.bytes.data() + cursor.position, limit));
  // Subtracting from what is left, known to be at least 4, avoids a sum that could overflow. With
  // 104 bytes left, a length of 100 is a whole frame and 101 is torn.
  if (left - 4 < length) return torn_here();
  const char* start = reinterpret_cast<const char*>(cursor.bytes.data() + cursor.position + 4);
  // The cursor moves for a whole frame only; after an error or a torn end it still stands at the
  // start of that frame.
  cursor.position += 4 + std::size_t{length};
  return std::string_view(start, length);
}

// For parts that must be there, such as the magic: an early end is an error here, and no
// torn-frame rule applies.
Result<void> read_exact_budgeted(BudgetedReader& reader, std::span<std::uint8_t> out) {
  if (!TRY(fill_budgeted(reader, out))) return fail("Recording file truncated.");
  return {};
}

Result<bool> read_recording_frame_budgeted(BudgetedReader& reader, std::uint32_t limit,
                                           std::string& payload, TornFrame torn) {
  std::uint8_t length_bytes[4];
  // Read before the budget is looked at, so a file that ends exactly where the budget does is a
  // clean end. A byte that arrives with nothing remaining is an error.
  const std::size_t first = TRY(read_once(*reader.file, std::span<std::uint8_t>(length_bytes, 1)));
  if (first == 0) return false;
  if (reader.remaining == 0) return fail("Recording read failed.");
  // This byte went around fill_budgeted, so it is charged by hand.
  reader.remaining -= 1;
  reader.consumed += 1;
  if (!TRY(fill_budgeted_frame_part(reader, std::span<std::uint8_t>(length_bytes + 1, 3), torn)))
    return false;
  const std::uint32_t length = TRY(checked_length(length_bytes, limit));
  payload.resize(length);
  return fill_budgeted_frame_part(reader, writable_bytes(payload), torn);
}

Result<WrappedDek> read_recording_head(ReadableFile& file, TornFrame torn) {
  std::uint8_t magic[8];
  // A failed read counts as a short file, like an early end.
  const std::size_t count = file.read_up_to(magic).value_or(0);
  // The span covers just the bytes read, so a short file is reported as truncated instead of being
  // compared through unset bytes of the array.
  TRY(check_magic(std::span<const std::uint8_t>(magic, count)));
  std::string payload;
  const bool has_frame = TRY(read_recording_frame(file, kKeyFrameLimit, payload, torn));
  // A clean end and a forgiven torn one both arrive here as no frame, and both become the
  // missing-key error.
  return decode_key_frame(has_frame ? std::optional<std::string_view>(payload) : std::nullopt);
}

// Needs no wrapping key, because the data key is returned still wrapped and no event is read.
Result<WrappedDek> open_recording_file(const std::filesystem::path& path, std::uint64_t size_bound,
                                       const platform::file_io::FileIo& files) {
  ReadableFile file = TRY(open_checked_recording_file(path, size_bound, files));
  return read_recording_head(file, torn_frame_rule(file));
}

Result<void> walk_recording_directory(
    const std::filesystem::path& directory, std::string_view listing_failure,
    std::string_view status_failure,
    const std::function<Result<void>(const RecordingDirEntry&)>& visit,
    const platform::file_io::FileIo& files) {
  using platform::file_io::PathKind;
  auto listing = files.list_directory(directory);
  if (!listing) return fail(std::string(listing_failure));
  for (;;) {
    auto next = listing->next();
    if (!next) return fail(std::string(listing_failure));
    // An empty entry marks the end of the listing, the one way this walk succeeds.
    if (!*next) return {};
    const std::string_view name = **next;
    // Names with another ending, or that are not valid UTF-8, are passed over without an error.
    // The size test allows a name that is just the extension, which reaches the visitor with an
    // empty stem.
    if (name.size() < kRecordingExtension.size() || !name.ends_with(kRecordingExtension) ||
        !is_valid_utf8(name))
      continue;
    auto status = listing->status_of(name);
    // An entry that vanishes between the listing and this call ends the walk with an error; it is
    // not skipped.
    if (!status || status->kind == PathKind::absent) return fail(std::string(status_failure));
    // Directories and links are handed over too, marked by the last member, so the visitor decides
    // about them. The names are views to be used during the visit only, and a visitor's error
    // stops the walk.
    TRY(visit({name.substr(0, name.size() - kRecordingExtension.size()), name, status->size,
               status->kind == PathKind::directory || status->kind == PathKind::link}));
  }
}

Result<ScanOutcome> scan_recording_events(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> wrapping_key,
                                          const WrapBinding& expected, std::uint64_t size_bound,
                                          const EventWork& work,
                                          const platform::file_io::FileIo& files) {
  ReadableFile file = TRY(open_checked_recording_file(path, size_bound, files));
  // Asked once, before the first frame, so the key frame and the events are read under the same
  // rule.
  const TornFrame torn = torn_frame_rule(file);
  const WrappedDek dek = TRY(read_recording_head(file, torn));
  RecordingCipher cipher = TRY(capture_crypto::unwrap_recording_key(wrapping_key, expected, dek));
  FileFrames frames{file, torn, {}};
  // Empty work becomes a null pointer, which the loop tests before calling; the events are still
  // decrypted and checked.
  return validate_events(frames, cipher, expected, work ? &work : nullptr);
}

Result<BudgetedScan> scan_recording_events_budgeted(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> wrapping_key,
                                                    const WrapBinding& expected,
                                                    std::uint64_t budget, const EventWork& work) {
  // The budget is also the size bound of the open. The reader goes on enforcing it afterwards, in
  // case the file grows while it is read.
  ReadableFile file = TRY(open_checked_recording_file(path, budget));
  BudgetedReader reader{&file, budget, 0};
  std::uint8_t magic[8];
  TRY(read_exact_budgeted(reader, magic));
  TRY(check_magic(magic));
  BudgetedFrames frames{reader, torn_frame_rule(file), {}};
  const WrappedDek dek = TRY(decode_key_frame(TRY(frames(kKeyFrameLimit))));
  RecordingCipher cipher = TRY(capture_crypto::unwrap_recording_key(wrapping_key, expected, dek));
  const ScanOutcome outcome =
      TRY(validate_events(frames, cipher, expected, work ? &work : nullptr));
  // The count includes the magic and the length fields: a key frame of 300 bytes and one event
  // frame of 500 make 8 + 304 + 504 = 816.
  return BudgetedScan{outcome, reader.consumed};
}

Result<StoredSnapshot> read_stored_snapshot(std::span<const std::uint8_t> plain) {
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  return records::read_json_text<StoredSnapshot>(text);
}

bool stored_snapshot_fits_event(const StoredSnapshot& stored, const RecordHeader& header,
                                std::size_t most_text) {
  const StoredImage& image = stored.image;
  // Ties the decrypted image to its header through sequence and offset, then bounds its size: 24
  // rows by 80 columns pass, 3 rows do not. Text sizes count bytes, not characters. The bound on
  // the plain text is the caller's, the one on the ANSI text is fixed.
  return stored.basis == "consented_output_only" && image.sequence == header.sequence &&
         image.accepted_bytes == header.start_offset && image.rows >= 4 && image.rows <= 300 &&
         image.cols >= 10 && image.cols <= 500 && image.text.size() <= most_text &&
         image.ansi.size() <= 8'000'000;
}

Result<ScanOutcome> validate_recording_bytes(std::span<const std::uint8_t> file_bytes,
                                             std::span<const std::uint8_t> wrapping_key,
                                             const WrapBinding& expected, TornFrame torn) {
  // Must come before the cursor is made: it proves that the bytes reach at least to the end of the
  // magic, where the cursor starts.
  TRY(check_magic(file_bytes));
  MemoryCursor cursor{file_bytes, kRecordingMagic.size()};
  const WrappedDek dek =
      TRY(decode_key_frame(TRY(read_recording_frame_in_memory(cursor, kKeyFrameLimit, torn))));
  RecordingCipher cipher = TRY(capture_crypto::unwrap_recording_key(wrapping_key, expected, dek));
  MemoryFrames frames{cursor, torn};
  return validate_events(frames, cipher, expected, nullptr);
}

// Passes empty work, so the answer is the event count and whether an end event was found, both
// after full validation.
Result<ScanOutcome> scan_recording_for_cleanup(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> wrapping_key,
                                               const WrapBinding& expected,
                                               std::uint64_t size_bound,
                                               const platform::file_io::FileIo& files) {
  return scan_recording_events(path, wrapping_key, expected, size_bound, EventWork{}, files);
}

// The tally is added to as events pass and is not reset here, so the caller starts with a fresh
// one. If the scan fails, it holds the events up to the failure.
Result<ScanOutcome> scan_recording_catalog(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> wrapping_key,
                                           const WrapBinding& expected, std::uint64_t size_bound,
                                           CatalogTally& tally) {
  return scan_recording_events(
      path, wrapping_key, expected, size_bound,
      [&tally](const RecordHeader& header, std::span<const std::uint8_t>) -> Result<void> {
        if (!tally.first_wall_time_ms) tally.first_wall_time_ms = header.wall_time_ms;
        tally.last_wall_time_ms = header.wall_time_ms;
        switch (header.kind) {
          case RecordKind::output: {
            const std::uint64_t covered = header.end_offset - header.start_offset;
            // Compares with the room left before adding, since the unsigned sum would wrap without
            // notice.
            if (tally.output_bytes > UINT64_MAX - covered)
              return fail("Recording byte count invalid.");
            tally.output_bytes += covered;
            break;
          }
          case RecordKind::gap:
            tally.gaps += 1;
            break;
          case RecordKind::snapshot:
            tally.snapshots += 1;
            break;
          // An end event adds nothing but its time, which was taken above the switch.
          case RecordKind::end:
            break;
        }
        return {};
      });
}

Result<ScanOutcome> scan_recording_first_time(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> wrapping_key,
                                              const WrapBinding& expected, std::uint64_t size_bound,
                                              std::optional<std::uint64_t>& first_time,
                                              const platform::file_io::FileIo& files) {
  return scan_recording_events(
      path, wrapping_key, expected, size_bound,
      [&first_time](const RecordHeader& header, std::span<const std::uint8_t>) -> Result<void> {
        // Later events leave the value alone, but the scan still runs to the end, so a time is
        // returned with success only if the whole recording is valid.
        if (!first_time) first_time = header.wall_time_ms;
        return {};
      },
      files);
}

Result<ScanOutcome> scan_recording_events_page(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> wrapping_key,
                                               const WrapBinding& expected,
                                               std::uint64_t size_bound,
                                               EventsPageRequest& request) {
  return scan_recording_events(
      path, wrapping_key, expected, size_bound,
      [&request](const RecordHeader& header, std::span<const std::uint8_t>) -> Result<void> {
        // The lower bound is exclusive: with after 10, limit 5 and an empty list, events 11 to 15
        // are taken. Once the page is full, the remaining events are still validated.
        if (header.event_index > request.after && request.headers.size() < request.limit)
          request.headers.push_back(header);
        return {};
      });
}

Result<ScanOutcome> scan_recording_snapshot(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> wrapping_key,
                                            const WrapBinding& expected, std::uint64_t size_bound,
                                            SnapshotRequest& request) {
  return scan_recording_events(
      path, wrapping_key, expected, size_bound,
      [&request](const RecordHeader& header, std::span<const std::uint8_t> plain) -> Result<void> {
        // If no event has the target index, the scan succeeds and the view stays as the caller
        // left it.
        if (header.event_index != request.target) return {};
        if (header.kind != RecordKind::snapshot) return fail("Selected event is not a snapshot.");
        // Later events are still checked after this, so the view counts only once the whole scan
        // has succeeded.
        request.view = TRY(snapshot_view_of_event(header, plain));
        return {};
      });
}

}  // namespace tessaline::terminal::capture_file
