/*
 * Builds sealed recordings in memory, cuts, flips or rearranges their bytes, and checks the
 * message or the event count that the recording readers give back. The bytes are eight of magic,
 * then frames of a four-byte big-endian length and a payload: the key frame first, events after
 * it. FileFixture puts such bytes on disk and can hold a writer's mark during a scan. The mark
 * decides whether a cut last frame is an error or simply the end of the frames, so tests of torn
 * files run both ways. The in-memory and file readers are held to the same outcome.
 */
#include "src/terminal/recording/capture_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::capture_file {
namespace {
namespace capture_file_test {

namespace fs = std::filesystem;
using test_support::BuiltRecording;
using test_support::test_binding;

using ::tessaline::test_support::message;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Appends the length with its highest byte first, as the frame readers expect: 4097 becomes 00 00
// 10 01.
void put_length(std::vector<std::uint8_t>& out, std::uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
}

// The key and the path are shared by all scans of one test, and scan() writes its bytes to that
// same path, so a later scan replaces what an earlier one left there.
struct FileFixture {
  // Members are initialised in the order they are declared, and path is built from dir, so dir has
  // to stay above it.
  test_support::TempDir dir;
  SecretBytes key = test_support::test_wrapping_key();
  fs::path path = dir.path() / (std::string(test_support::kRecordingId) + ".vrec");

  // The file's scan; with `being_written` a writer of this process is
  // taken to have it open meanwhile.
  Result<ScanOutcome> scan(std::span<const std::uint8_t> bytes, bool being_written = false) {
    // The file has to be on disk before the mark is made, because identity() opens it to learn
    // which file the mark is for.
    test_support::write_file(path, bytes);
    // Declared outside the condition so that a mark, once taken, lasts until the scan has
    // returned. Left default-constructed it marks no file, and the scan then treats the writer as
    // gone.
    WrittenRecording mark;
    if (being_written) mark = WrittenRecording(identity());
    return scan_recording_for_cleanup(path, key, test_binding(), kScanSizeBound);
  }
  platform::file_io::FileIdentity identity() const {
    auto file = platform::file_io::system_file_io().open_regular_for_read(path, kScanSizeBound);
    // A function that returns a value can't use ASSERT, so a failed open is recorded here and an
    // empty identity is returned for the test to go on with.
    EXPECT_TRUE(file);
    return file ? file->identity() : platform::file_io::FileIdentity{};
  }
  // The same validation over the bytes in memory; both must agree. The
  // file reader runs only when `through_file` (file writes are slow here).
  Result<ScanOutcome> scan_both(std::span<const std::uint8_t> bytes, bool through_file,
                                TornFrame torn = TornFrame::refused) {
    // The in-memory check is told the rule for a torn frame directly. The file scan takes no such
    // argument and works it out from the mark, which is why `refused` turns into a marked file
    // below.
    auto in_memory = validate_recording_bytes(bytes, key, test_binding(), torn);
    if (!through_file) return in_memory;
    auto from_file = scan(bytes, torn == TornFrame::refused);
    // Compares messages, where success reads as "ok". Event counts and completeness are not
    // compared here; the caller checks those on the result it receives.
    EXPECT_EQ(message(in_memory), message(from_file));
    return from_file;
  }
};

// Gives five frames: 0 is the key, 1 to 3 are outputs and 4 is the end event. Two calls share
// wrapping key and binding but not the data key, so frames from one result don't authenticate in
// another; a test that means to reuse frames must keep one result.
BuiltRecording three_outputs_and_end() {
  return test_support::build_recording(
      test_support::test_wrapping_key(),
      test_support::output_events(test_binding(), {"one", "two!", "three"}, true));
}

TEST(RecordingFile, OpenCheckedFollowsLinksAndRefusesOthers) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  test_support::write_file(f.path, built.bytes);
  const std::uint64_t size = built.bytes.size();
  EXPECT_EQ(message(open_checked_recording_file(f.path, size)), "ok");
  // The limit is inclusive: a file of exactly `size` bytes opens, and one byte less of allowance
  // refuses it.
  EXPECT_EQ(message(open_checked_recording_file(f.path, size - 1)),
            "Recording file exceeds limit or has invalid type.");
  const fs::path link = f.dir.path() / "link.vrec";
  fs::create_symlink(f.path, link);
  auto through_link = open_recording_file(link, kScanSizeBound);
  ASSERT_TRUE(through_link) << message(through_link);
  EXPECT_EQ(through_link->binding, test_binding());
  EXPECT_EQ(message(scan_recording_for_cleanup(link, f.key, test_binding(), kScanSizeBound)), "ok");
  fs::create_directory(f.dir.path() / "dir.vrec");
  EXPECT_EQ(message(open_checked_recording_file(f.dir.path() / "dir.vrec", kScanSizeBound)),
            "Recording file exceeds limit or has invalid type.");
  // The fifo has no writer, so a plain blocking open for reading would hang the test at this
  // point. The open has to come back and refuse the type.
  ASSERT_EQ(::mkfifo((f.dir.path() / "fifo.vrec").c_str(), 0600), 0);
  EXPECT_EQ(message(open_checked_recording_file(f.dir.path() / "fifo.vrec", kScanSizeBound)),
            "Recording file exceeds limit or has invalid type.");
  EXPECT_EQ(message(open_checked_recording_file(f.dir.path() / "missing.vrec", kScanSizeBound)),
            "Recording file unavailable.");
  // The link exists but its target doesn't, and that reads as a missing file, not as a wrong type.
  fs::create_symlink(f.dir.path() / "missing.vrec", f.dir.path() / "dangling.vrec");
  EXPECT_EQ(message(open_checked_recording_file(f.dir.path() / "dangling.vrec", kScanSizeBound)),
            "Recording file unavailable.");
}

TEST(RecordingFile, HeadOfTheFile) {
  FileFixture f;
  std::vector<std::uint8_t> magic = bytes_of("VWREC001");
  // The stated length and the number of payload bytes are set apart, so a row can promise more
  // than it holds: (100, 50) is a frame cut halfway.
  auto with_length = [&](std::uint32_t length, std::size_t payload) {
    std::vector<std::uint8_t> out = magic;
    put_length(out, length);
    out.resize(out.size() + payload, ' ');
    return out;
  };
  const BuiltRecording built = three_outputs_and_end();
  // A key frame of exactly 4096 bytes: the writer's JSON padded with blanks.
  std::vector<std::uint8_t> padded = magic;
  // The distance between two frame starts includes the four length bytes, which are taken off to
  // get the payload alone.
  const std::size_t key_length = built.frame_offsets[1] - built.frame_offsets[0] - 4;
  put_length(padded, 4096);
  // The key payload starts at byte 12, after eight bytes of magic and four of length.
  padded.insert(padded.end(), built.bytes.begin() + 12, built.bytes.begin() + 12 + key_length);
  // Blanks after a JSON value don't change it, so the key still parses while its frame sits
  // exactly on the limit. The 4097 row is the first length refused.
  padded.resize(12 + 4096, ' ');
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* expected;
    // While a writer of this process has the file, when that differs: a
    // key frame cut short is one still being written.
    const char* while_written = nullptr;
  };
  const Case cases[] = {
      {"empty", {}, "Recording file truncated."},
      {"seven bytes", bytes_of("VWREC00"), "Recording file truncated."},
      {"other magic", bytes_of("VWREC002"), "Recording file version invalid."},
      {"export magic", bytes_of("VWEXP001"), "Recording file version invalid."},
      {"magic only", magic, "Recording key missing."},
      {"two length bytes",
       {magic.begin(), magic.end()},
       "Recording key missing.",
       "Recording frame truncated."},
      {"zero length", with_length(0, 0), "Recording frame exceeds limit."},
      {"key frame 4097", with_length(4097, 4097), "Recording frame exceeds limit."},
      {"key frame cut", with_length(100, 50), "Recording key missing.",
       "Recording frame truncated."},
      {"key frame not a key", with_length(2, 0), "Recording key invalid."},
      {"key frame blanks", with_length(10, 10), "Recording key invalid."},
      {"key frame 4096, no events", padded, "Recording has no events."},
  };
  // Taken by value because two rows are completed below, and the table is const.
  for (Case c : cases) {
    // Two zero bytes after the magic make a file of ten bytes that ends halfway through the key
    // frame's length.
    if (std::string_view(c.what) == "two length bytes") c.bytes.insert(c.bytes.end(), {0, 0});
    // The row was built with a length of 2 and no payload; these two bytes make the frame whole,
    // so the failure is about its content and not its size.
    if (std::string_view(c.what) == "key frame not a key")
      c.bytes.insert(c.bytes.end(), {'{', '}'});
    test_support::write_file(f.path, c.bytes);
    for (const bool being_written : {false, true}) {
      WrittenRecording mark;
      // The empty row goes through both rounds without a mark and expects the same message in
      // each.
      if (being_written && !c.bytes.empty()) mark = WrittenRecording(f.identity());
      const char* expected = being_written && c.while_written ? c.while_written : c.expected;
      const auto head = open_recording_file(f.path, kScanSizeBound);
      const auto scan = scan_recording_for_cleanup(f.path, f.key, test_binding(), kScanSizeBound);
      EXPECT_EQ(message(scan), expected) << c.what << " " << being_written;
      // Opening reads the magic and the key frame but doesn't need an event, so the row with a
      // good key and nothing after it opens and fails only in the scan. For the other rows both
      // calls stop at the same fault.
      if (std::string_view(expected) != "Recording has no events.") {
        EXPECT_EQ(message(head), expected) << c.what << " " << being_written;
      } else {
        EXPECT_EQ(message(head), "ok") << c.what << " " << being_written;
      }
    }
  }
}

// Every truncation of a file being written: inside a length or payload it
// is a truncated frame, at a frame boundary the file is accepted as
// incomplete with the whole frames.
TEST(RecordingFile, EveryCutOfAFileBeingWrittenIsTruncatedOrIncomplete) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  // Holds the start of each frame. The end of the last one is not in the set, so the whole file
  // needs its own branch below.
  const std::set<std::size_t> boundaries(built.frame_offsets.begin(), built.frame_offsets.end());
  // Starts after the magic and the key frame's length. A cut at 8 leaves the magic alone and reads
  // as a missing key even with a writer, which would not fit the branches below.
  for (std::size_t cut = 12; cut <= built.bytes.size(); ++cut) {
    // Within five bytes of a boundary lie all the cuts inside the four length bytes and the first
    // one past a payload byte. Those also go through the file; elsewhere one cut in 97 does.
    const bool near_boundary = std::any_of(
        boundaries.begin(), boundaries.end(),
        [&](std::size_t boundary) { return cut + 5 >= boundary && cut <= boundary + 5; });
    const auto scan = f.scan_both(std::span(built.bytes).first(cut), near_boundary || cut % 97 == 0,
                                  TornFrame::refused);
    // Counts the event frames that start before the cut, leaving out the key frame. At a boundary
    // they are all whole: a cut at the start of frame 3 has frames 1 and 2 before it, so 2 events.
    // Inside a frame the count includes the torn one, and is not used.
    const std::size_t events =
        std::count_if(built.frame_offsets.begin() + 1, built.frame_offsets.end(),
                      [&](std::size_t offset) { return offset < cut; });
    if (cut == built.bytes.size()) {
      ASSERT_TRUE(scan) << message(scan);
      EXPECT_EQ(scan->events, 4u);
      EXPECT_TRUE(scan->complete);
    } else if (boundaries.contains(cut) && cut > built.frame_offsets[1]) {
      ASSERT_TRUE(scan) << cut << ": " << message(scan);
      EXPECT_EQ(scan->events, events);
      EXPECT_FALSE(scan->complete);
    } else if (cut == built.frame_offsets[1]) {
      // Here the key frame is whole and no event follows. That is a boundary too, but a recording
      // without events is refused, not accepted as incomplete.
      EXPECT_EQ(message(scan), "Recording has no events.");
    } else {
      EXPECT_EQ(message(scan), "Recording frame truncated.") << cut;
    }
  }
}

// A file whose writer is gone (killed, or a power cut, during an append):
// a cut anywhere is a frame boundary, so every whole event before it reads
// and the recording is incomplete; inside the key frame the key is missing,
// inside the first event there are no events. Each row is a cut inside or
// at the end of the last two frames, as an offset from the frame's start.
TEST(RecordingFile, ACutFrameEndsTheFramesOnceItsWriterIsGone) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  const std::size_t end_frame = built.frame_offsets[4];
  const std::size_t last_output = built.frame_offsets[3];
  const std::size_t last_output_length = end_frame - last_output;
  const std::size_t end_length = built.bytes.size() - end_frame;
  struct Row {
    std::size_t cut;
    std::uint64_t events;  // read before the cut; the outcome is incomplete
  };
  std::vector<Row> rows;
  // Starting from 0 includes the cut at the frame's own start, where nothing is torn. Both cases
  // must give the same two events.
  for (std::size_t into = 0; into < last_output_length; ++into)
    rows.push_back({last_output + into, 2});
  // Stops one byte short of the whole file, so the end event is not read in any row and `complete`
  // stays false.
  for (std::size_t into = 0; into < end_length; ++into) rows.push_back({end_frame + into, 3});
  for (const Row& row : rows) {
    const auto bytes = std::span(built.bytes).first(row.cut);
    // The first six cuts of both frames, which cover the length bytes, go through the file, and so
    // does one cut in seven of the rest.
    const bool through_file = row.cut % 7 == 0 || row.cut < last_output + 6 ||
                              (row.cut >= end_frame && row.cut < end_frame + 6);
    const auto scan = f.scan_both(bytes, through_file, TornFrame::ends_frames);
    ASSERT_TRUE(scan) << row.cut << ": " << message(scan);
    EXPECT_EQ(scan->events, row.events) << row.cut;
    EXPECT_FALSE(scan->complete) << row.cut;
    // The same file while a writer of this process has it open: a frame
    // still being written.
    const bool boundary = row.cut == last_output || row.cut == end_frame;
    // The same bytes under the other rule. With a writer at work only the two cuts at a frame's
    // start pass; the others leave a frame still being written.
    const auto live = f.scan_both(bytes, through_file, TornFrame::refused);
    EXPECT_EQ(message(live), boundary ? "ok" : "Recording frame truncated.") << row.cut;
  }
  // Cuts of the first frames, and the whole file.
  for (const auto& [cut, expected] : std::vector<std::pair<std::size_t, std::string>>{
           {10, "Recording key missing."},
           {built.frame_offsets[1] - 1, "Recording key missing."},
           {built.frame_offsets[1] + 2, "Recording has no events."},
           {built.frame_offsets[2] - 1, "Recording has no events."},
           {built.bytes.size(), "ok"}}) {
    // A cut at 10 is inside the key frame's length and one before frame 1 is inside its payload;
    // both leave no key. Cuts inside frame 1 leave a usable key but no event, and ending the
    // frames there doesn't make the recording acceptable.
    EXPECT_EQ(message(f.scan_both(std::span(built.bytes).first(cut), true, TornFrame::ends_frames)),
              expected)
        << cut;
  }
  // A whole last frame that fails its checks is refused, writer or not.
  for (const std::size_t position : {end_frame + 4, end_frame + end_length / 2}) {
    std::vector<std::uint8_t> bytes = built.bytes;
    // Both positions lie past the four length bytes, so the frame keeps its size and only its
    // content is damaged. The rule for torn frames must not excuse that, or a changed last event
    // would pass for an interrupted write.
    bytes[position] ^= 0x01;
    const auto scan = f.scan_both(bytes, true, TornFrame::ends_frames);
    EXPECT_FALSE(scan) << position;
    EXPECT_NE(message(scan), "Recording frame truncated.") << position;
  }
  // Nothing is written to mend a torn file.
  const auto torn = std::span(built.bytes).first(end_frame + 3);
  // Three of the four length bytes of the end frame are there. The scan runs without a mark and
  // accepts the file, and the bytes on disk are compared afterwards.
  ASSERT_TRUE(f.scan(torn));
  EXPECT_EQ(test_support::read_file(f.path), std::vector<std::uint8_t>(torn.begin(), torn.end()));
}

// One flipped byte anywhere never passes, and every refusal is one of the
// readers' sentences.
TEST(RecordingFile, EveryFlippedByteIsRefusedWithASentence) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  const std::set<std::string> sentences = {
      "Recording file version invalid.",
      "Recording frame truncated.",
      "Recording frame exceeds limit.",
      "Recording key invalid.",
      "Recording key missing.",
      "Recording has no events.",
      "Recording event count invalid.",
      "Recording event invalid.",
      "Recording order or scope invalid.",
      "Recording key binding mismatch.",
      "Recording key authentication failed.",
      "Invalid recording key binding.",
      "Invalid encrypted recording event.",
      "Invalid recording header.",
      "Recording authentication failed.",
  };
  std::map<std::string, int> seen;
  for (std::size_t position = 0; position < built.bytes.size(); ++position) {
    // The low bit makes small changes, such as a length off by one. The high bit makes large ones:
    // in the first byte of a length it adds 2^31, and in the JSON text it turns an ASCII byte into
    // one that isn't ASCII.
    for (const std::uint8_t flip : {0x01, 0x80}) {
      std::vector<std::uint8_t> bytes = built.bytes;
      bytes[position] ^= flip;
      const auto scan = validate_recording_bytes(bytes, f.key, test_binding());
      // Runs in memory only, since the loop validates twice for each byte of the file.
      ASSERT_FALSE(scan) << "byte " << position << " ^ " << int(flip) << " passed";
      ASSERT_TRUE(sentences.contains(scan.error().message)) << scan.error().message;
      ++seen[scan.error().message];
    }
  }
  // These show that the flips got as far as the key binding, the event parsing and the
  // authentication. A reader that refused everything at the first step would pass the loop above
  // but fail here, as a message not seen counts 0.
  EXPECT_GT(seen["Recording authentication failed."], 0);
  EXPECT_GT(seen["Recording key binding mismatch."], 0);
  EXPECT_GT(seen["Recording event invalid."], 0);
}

// The copy includes the four length bytes, so it can be appended to other frames as it is. The
// last frame has no following offset and runs to the end of the bytes.
std::vector<std::uint8_t> frame_of(const BuiltRecording& built, std::size_t index) {
  const std::size_t start = built.frame_offsets[index];
  const std::size_t end =
      index + 1 < built.frame_offsets.size() ? built.frame_offsets[index + 1] : built.bytes.size();
  return {built.bytes.begin() + start, built.bytes.begin() + end};
}

// Frames may be left out, repeated or put in another order. The result starts with the magic, so a
// caller that appends it to other bytes has to skip its first 8.
std::vector<std::uint8_t> assemble(const BuiltRecording& built, std::vector<std::size_t> frames) {
  std::vector<std::uint8_t> out = bytes_of("VWREC001");
  for (std::size_t index : frames) {
    const auto frame = frame_of(built, index);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// Puts the length in front of a payload that was made by hand: "{}" gives 00 00 00 02 and then the
// two characters.
std::vector<std::uint8_t> framed(std::string_view payload) {
  std::vector<std::uint8_t> out(4 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

TEST(RecordingFile, ReorderedReplayedAndForeignFrames) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();  // frames 0 key, 1..3 output, 4 end
  // A swap, a replayed event and a missing first event all break the order and share one message.
  // Anything after the end event, even a copy of it, is a matter of the event count instead.
  EXPECT_EQ(message(f.scan(assemble(built, {0, 1, 3, 2, 4}))), "Recording order or scope invalid.");
  EXPECT_EQ(message(f.scan(assemble(built, {0, 1, 1, 2}))), "Recording order or scope invalid.");
  EXPECT_EQ(message(f.scan(assemble(built, {0, 1, 2, 3, 4, 4}))), "Recording event count invalid.");
  EXPECT_EQ(message(f.scan(assemble(built, {0, 2, 3}))), "Recording order or scope invalid.");
  // A frame of another recording under the same workspace key and binding
  // carries another data key.
  const BuiltRecording other = three_outputs_and_end();
  std::vector<std::uint8_t> spliced = assemble(built, {0, 1});
  // The foreign frame is taken from the same place, 2, that it fills here. Order and binding
  // therefore fit, and only the data key can give it away.
  const auto foreign = frame_of(other, 2);
  spliced.insert(spliced.end(), foreign.begin(), foreign.end());
  EXPECT_EQ(message(f.scan(spliced)), "Recording authentication failed.");
  // The other recording's key frame with this one's events.
  std::vector<std::uint8_t> swapped = assemble(other, {0});
  const auto events = assemble(built, {1, 2});
  // Drops the magic that assemble() put in front of the events.
  swapped.insert(swapped.end(), events.begin() + 8, events.end());
  EXPECT_EQ(message(f.scan(swapped)), "Recording authentication failed.");
  // Wrong workspace key, wrong expected binding.
  test_support::write_file(f.path, built.bytes);
  // The file is untouched in these two cases. A different wrapping key fails to open the data key,
  // while a binding that differs in one field is refused with the right key.
  EXPECT_EQ(message(scan_recording_for_cleanup(f.path, test_support::test_wrapping_key(0x33),
                                               test_binding(), kScanSizeBound)),
            "Recording key authentication failed.");
  auto other_binding = test_binding();
  other_binding.tenant_id = "tenant-2";
  EXPECT_EQ(message(scan_recording_for_cleanup(f.path, f.key, other_binding, kScanSizeBound)),
            "Recording key binding mismatch.");
  // Two events with one nonce (sealed apart, so each authenticates).
  auto first = capture_records::read_encrypted_record(std::string_view(
      reinterpret_cast<const char*>(frame_of(built, 1).data()) + 4, frame_of(built, 1).size() - 4));
  auto second = capture_records::read_encrypted_record(std::string_view(
      reinterpret_cast<const char*>(frame_of(built, 2).data()) + 4, frame_of(built, 2).size() - 4));
  ASSERT_TRUE(first && second);
  // Only the nonce is replaced. The header still fits after frame 1, so the order message comes
  // from the repeated nonce, and it is reported rather than a failed authentication.
  second->nonce = first->nonce;
  std::string text;
  capture_records::serialize_encrypted_record(text, *second);
  std::vector<std::uint8_t> repeated = assemble(built, {0, 1});
  const auto repeated_frame = framed(text);
  repeated.insert(repeated.end(), repeated_frame.begin(), repeated_frame.end());
  EXPECT_EQ(message(f.scan(repeated)), "Recording order or scope invalid.");
}

// Rewrites one event as JSON with the same values but other member order and spacing, and expects
// it to authenticate. A reader that used the header's bytes as they stand in the file would refuse
// it.
TEST(RecordingFile, AssociatedDataIsReencodedFromTheParsedHeader) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  const auto frame = frame_of(built, 1);
  Json record = Json::parse(frame.begin() + 4, frame.end());
  Json reversed = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& item : record["header"].items()) members.emplace_back(item.key(), item.value());
  // Fills the new header from the last member back to the first; the values stay as they were.
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  // The outer members are out of order as well, and blanks, an indented header and a closing
  // newline change the spacing. The ciphertext and nonce are carried over untouched, so nothing is
  // sealed again.
  const std::string text = R"({ "ciphertext_and_tag" : )" + record["ciphertext_and_tag"].dump() +
                           R"(, "nonce": )" + record["nonce"].dump() + R"(, "header": )" +
                           reversed.dump(1) + "}\n";
  std::vector<std::uint8_t> bytes = assemble(built, {0});
  const auto reordered = framed(text);
  bytes.insert(bytes.end(), reordered.begin(), reordered.end());
  const auto rest = assemble(built, {2, 3, 4});
  // The rewritten frame takes the place of frame 1, and frames 2 to 4 follow without their second
  // magic.
  bytes.insert(bytes.end(), rest.begin() + 8, rest.end());
  auto scan = f.scan(bytes);
  ASSERT_TRUE(scan) << message(scan);
  EXPECT_EQ(scan->events, 4u);
  EXPECT_TRUE(scan->complete);
}

TEST(RecordingFile, FramesInMemoryAndUnderABudget) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  // Position 8 is just past the magic, which the frame reader doesn't handle itself.
  MemoryCursor cursor{built.bytes, 8};
  std::size_t frames = 0;
  // An error ends the loop, and so does an empty optional, which means the bytes ended at a
  // boundary. The counts after the loop tell the two apart.
  while (auto frame = read_recording_frame_in_memory(cursor, kEventFrameLimit)) {
    if (!*frame) break;
    ++frames;
  }
  EXPECT_EQ(frames, 5u);
  EXPECT_EQ(cursor.position, built.bytes.size());
  MemoryCursor cut{std::span(built.bytes).first(built.bytes.size() - 1), 8};
  Result<std::optional<std::string_view>> last;
  // Reads before testing, because `last` holds no frame result until the first call. Four whole
  // frames pass and the fifth, one byte short, gives the error.
  do last = read_recording_frame_in_memory(cut, kEventFrameLimit);
  while (last && *last);
  EXPECT_EQ(message(last), "Recording frame truncated.");

  test_support::write_file(f.path, built.bytes);
  for (const bool whole : {true, false}) {
    auto file = open_checked_recording_file(f.path, kScanSizeBound);
    ASSERT_TRUE(file);
    std::uint8_t magic[8];
    // The magic is read from the file directly, so it doesn't count against the reader's budget;
    // that is why 8 is taken off below.
    ASSERT_EQ(file->read_up_to(magic).value(), 8u);
    // A budget that ends at the boundary after the second frame.
    const std::uint64_t budget = built.frame_offsets[whole ? 4 : 2] - 8 +
                                 (whole ? built.bytes.size() - built.frame_offsets[4] : 0);
    BudgetedReader reader{&*file, budget, 0};
    std::string payload;
    std::size_t read = 0;
    Result<bool> step;
    // `false` is a clean end and an error is a failure; both leave the loop with `step` kept for
    // the checks.
    while ((step = read_recording_frame_budgeted(reader, kEventFrameLimit, payload)) && *step)
      ++read;
    // When budget and file run out together the frames end cleanly. When the budget runs out at a
    // boundary but the file goes on, that is a failed read, so the rest is not silently dropped.
    if (whole) {
      EXPECT_EQ(message(step), "ok");
      EXPECT_EQ(read, 5u);
    } else {
      EXPECT_EQ(read, 2u);
      EXPECT_EQ(message(step), "Recording read failed.");
    }
    EXPECT_EQ(reader.consumed, budget);
  }
  // A budget spent inside a frame of a file that goes on is its truncation,
  // whoever writes the file.
  for (const TornFrame torn : {TornFrame::refused, TornFrame::ends_frames}) {
    auto file = open_checked_recording_file(f.path, kScanSizeBound);
    std::uint8_t skip[8];
    ASSERT_EQ(file->read_up_to(skip).value(), 8u);
    // The budget of 100 runs out inside the key frame. Each round opens the file again because
    // reading moves its position.
    BudgetedReader short_reader{&*file, 100, 0};
    std::string payload;
    EXPECT_EQ(message(read_recording_frame_budgeted(short_reader, kEventFrameLimit, payload, torn)),
              "Recording frame truncated.");
  }
  // The file itself ending inside a frame within the budget is the torn end.
  const auto cut_bytes = std::span(built.bytes).first(built.bytes.size() - 1);
  test_support::write_file(f.path, cut_bytes);
  for (const TornFrame torn : {TornFrame::refused, TornFrame::ends_frames}) {
    auto file = open_checked_recording_file(f.path, kScanSizeBound);
    std::uint8_t skip[8];
    ASSERT_EQ(file->read_up_to(skip).value(), 8u);
    // The budget is larger than the file, so here it is the file that runs out.
    BudgetedReader reader{&*file, kScanSizeBound, 0};
    std::string payload;
    std::size_t read = 0;
    Result<bool> step;
    while ((step = read_recording_frame_budgeted(reader, kEventFrameLimit, payload, torn)) && *step)
      ++read;
    // Both rules read the same four whole frames and differ only in what the last step says.
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(message(step), torn == TornFrame::refused ? "Recording frame truncated." : "ok");
  }
}

// A writer's mark makes its file read as being written until it is let go,
// moved marks included; another file is not marked by it.
TEST(RecordingFile, TheWritersMarkNamesItsFileOnly) {
  FileFixture f;
  const BuiltRecording built = three_outputs_and_end();
  test_support::write_file(f.path, built.bytes);
  const fs::path other = f.dir.path() / "other.vrec";
  test_support::write_file(other, built.bytes);
  // Opens the path anew at each call, so the answer reflects the marks held at that moment.
  const auto rule_of = [](const fs::path& path) {
    auto file = open_checked_recording_file(path, kScanSizeBound);
    EXPECT_TRUE(file);
    return torn_frame_rule(*file);
  };
  EXPECT_EQ(rule_of(f.path), TornFrame::ends_frames);
  {
    WrittenRecording mark(f.identity());
    // The moved-from mark is still in scope and must neither hold the file nor let it go.
    WrittenRecording moved = std::move(mark);
    EXPECT_EQ(rule_of(f.path), TornFrame::refused);
    // The other file has the same bytes, so the mark goes by the file's identity and not by its
    // content.
    EXPECT_EQ(rule_of(other), TornFrame::ends_frames);
    // Two writers of one file (never made by the program) each hold their own.
    WrittenRecording second(f.identity());
    // Letting one mark go must not clear the file while `second` still holds it. A plain set of
    // marked files would fail the next check.
    moved.release();
    EXPECT_EQ(rule_of(f.path), TornFrame::refused);
  }
  // The end of the block destroyed `second`, the last mark held, with no explicit release.
  EXPECT_EQ(rule_of(f.path), TornFrame::ends_frames);
}

}  // namespace capture_file_test
}  // namespace
}  // namespace tessaline::terminal::capture_file
