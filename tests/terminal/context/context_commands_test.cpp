/*
 * Follows command ranges from the shell's marks in terminal output to the citation of one command.
 * The first tests feed a CommandRangeScanner hand-made events and check offsets, counters and the
 * derived range id; the later ones put recordings into a scope directory, list their ranges and
 * read one back. A range id is a digest over the recording id and the range's numbers, so a
 * selection holds just the two ids and the reader finds the range by scanning again. Events must
 * come in order with adjoining offsets, since a break discards the open range.
 */
#include "src/terminal/context/context_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/terminal/recording/capture_writer.h"
#include "tests/support/process.h"
#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::context_commands {
namespace {
namespace context_commands_test {

using capture_records::GapReason;
using capture_records::RecordKind;
using storage_testing::bytes_of;
using storage_testing::message;
using storage_testing::ScopeDir;
using test_support::test_binding;
using test_support::test_header;

// Eight bytes, so output after a leading kC begins at offset 8; kD0 takes ten. The offsets
// expected below are built from these two lengths.
const std::string kC = "\x1b]133;C\x07";
const std::string kD0 = "\x1b]133;D;0\x07";

std::string d_mark(std::string_view payload) {
  return "\x1b]" + std::string(payload) + "\x07";
}

// The index serves as the sequence number too, so with these headers the sequences of a range
// equal its events.
RecordHeader output_header(std::uint64_t index, std::uint64_t start, std::size_t length) {
  return test_header(test_binding(), index, index, RecordKind::output, start, start + length);
}

// The stream fed as consecutive output events split at `cuts`.
CommandRangeScanner scan(std::string_view stream, std::vector<std::size_t> cuts = {}) {
  CommandRangeScanner scanner;
  // The end of the stream counts as the last cut, so a call without cuts feeds one event. Cuts
  // must rise and stay within the stream, since a piece runs from the previous cut to the next.
  cuts.push_back(stream.size());
  std::size_t from = 0;
  std::uint64_t index = 1;
  for (const std::size_t to : cuts) {
    const std::string_view piece = stream.substr(from, to - from);
    read_command_range_events(scanner, output_header(index++, from, piece.size()), bytes_of(piece));
    from = to;
  }
  return scanner;
}

struct ScanCase {
  const char* name;
  std::string stream;
  // start/end offsets and status of each range
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint8_t>>> ranges;
  // Counts ranges given up after they were opened, while invalid counts marks that could not be
  // used. One mark can raise both, as status 256 on an open range does.
  std::uint64_t discarded = 0;
  std::uint64_t invalid = 0;
  // Set when the input stops with a range still open, which is neither discarded nor invalid. A
  // lone 0x9d byte can cause this: it opens a string of its own, so the D mark behind it is not
  // seen. As the tail of a UTF-8 character the same byte is plain output.
  bool incomplete = false;
};

// A range runs from the byte after the C mark's terminator to the ESC of the D mark. With two C
// marks the second one counts: 8 for the mark, 1 for a and 8 again give the start 17, and b ends
// at 18.
std::vector<ScanCase> scan_cases() {
  // The title string is 4 + 100 + 1 = 105 bytes and belongs to the output: 8 + 105 + 1 for the x
  // gives the end 114. Its length is no error, whereas a 133 string with 70 letters counts as an
  // invalid marker.
  const std::string title = "\x1b]0;" + std::string(100, 't') + "\x07";
  return {
      {"bel terminators", kC + "hi\n" + kD0, {{8, 11, 0}}},
      {"st terminators", "\x1b]133;C\x1b\\hi\n\x1b]133;D;0\x1b\\", {{9, 12, 0}}},
      {"c1 st terminators", "\x1b]133;C\x9chi\n\x1b]133;D;0\x9c", {{8, 11, 0}}},
      {"no status", kC + "x" + d_mark("133;D"), {{8, 9, std::nullopt}}},
      {"status 255", kC + "x" + d_mark("133;D;255"), {{8, 9, 255}}},
      {"status 256", kC + "x" + d_mark("133;D;256"), {}, 1, 1},
      {"four digits", kC + "x" + d_mark("133;D;1234"), {}, 1, 1},
      {"negative status", kC + "x" + d_mark("133;D;-1"), {}, 1, 1},
      {"d without c", "out" + kD0, {}, 0, 1},
      {"two c marks", kC + "a" + kC + "b" + kD0, {{17, 18, 0}}, 1},
      {"prompt while open", kC + "a" + d_mark("133;A"), {}, 1},
      {"prompt with parameter", d_mark("133;A;x"), {}, 0, 1},
      {"bare 133", d_mark("133;"), {}, 0, 1},
      {"long marker", d_mark("133;" + std::string(70, 'C')), {}, 0, 1},
      {"long title ignored", kC + title + "x" + kD0, {{8, 114, 0}}},
      {"can aborts marker", kC + "a\x1b]133;D\x18" + "b", {}, 1, 1, false},
      {"stray esc in marker", kC + "a\x1b]133;D\x1bx\x07", {}, 1, 1},
      {"csi inside output", kC + "\x1b[31mred\x1b[0m\n" + kD0, {{8, 21, 0}}},
      {"9d inside utf8", kC + "\xe2\x80\x9d" + kD0, {{8, 11, 0}}},
      {"lone 9d swallows the d mark", kC + "\x9d" + kD0, {}, 0, 0, true},
      {"ended after c", kC + "running", {}, 0, 0, true},
      {"dcs string hides marks", kC + "\x1bP" + kD0 + "\x1b\\" + kD0, {{8, 22, 0}}},
  };
}

TEST(CommandRanges, ScannerCasesAtEveryChunkBoundary) {
  for (const ScanCase& c : scan_cases()) {
    // Cut 0 stands for the unsplit stream. The other cuts also fall inside marks, terminators and
    // UTF-8 characters, so the scanner's state has to survive from one event to the next.
    for (std::size_t cut = 0; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut));
      const CommandRangeScanner scanner =
          cut == 0 ? scan(c.stream) : scan(c.stream, std::vector<std::size_t>{cut});
      ASSERT_EQ(scanner.ranges().size(), c.ranges.size());
      for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        const CommandRange& range = scanner.ranges()[i];
        EXPECT_EQ(range.start_offset, std::get<0>(c.ranges[i]));
        EXPECT_EQ(range.end_offset, std::get<1>(c.ranges[i]));
        EXPECT_EQ(range.reported_exit_status, std::get<2>(c.ranges[i]));
        // The first event holds the C mark's terminator, the last one the
        // ESC of the D mark.
        EXPECT_EQ(range.first_event, cut == 0 || range.start_offset <= cut ? 1u : 2u);
        // With the range ending at 11, the ESC is byte 11: a cut at 11 puts it into event 2, a cut
        // at 12 keeps it in event 1.
        EXPECT_EQ(range.last_event, cut == 0 || range.end_offset < cut ? 1u : 2u);
        EXPECT_EQ(range.first_sequence, range.first_event);
        EXPECT_EQ(range.last_sequence, range.last_event);
      }
      EXPECT_EQ(scanner.discarded_ranges(), c.discarded);
      EXPECT_EQ(scanner.invalid_markers(), c.invalid);
      EXPECT_EQ(scanner.incomplete_range(), c.incomplete);
      EXPECT_FALSE(scanner.range_limit_reached());
    }
  }
}

TEST(CommandRanges, GapsAndBreaksInTheStreamDiscardTheOpenRange) {
  const auto binding = test_binding();
  {
    CommandRangeScanner scanner;
    read_command_range_events(scanner, output_header(1, 0, kC.size()), bytes_of(kC));
    // The gap runs from 8 to 20 and the next output starts at 20, so the offsets adjoin and it is
    // the gap itself that discards the range.
    read_command_range_events(
        scanner, test_header(binding, 2, 2, RecordKind::gap, 8, 20, GapReason::paused), {});
    const std::string rest = "x" + kD0;
    read_command_range_events(scanner, output_header(3, 20, rest.size()), bytes_of(rest));
    EXPECT_TRUE(scanner.ranges().empty());
    EXPECT_EQ(scanner.discarded_ranges(), 1u);
    EXPECT_EQ(scanner.invalid_markers(), 1u);  // the D mark then closes nothing
  }
  {
    CommandRangeScanner scanner;
    read_command_range_events(scanner, output_header(1, 0, kC.size()), bytes_of(kC));
    const std::string rest = "x" + kD0;
    read_command_range_events(scanner, output_header(2, 100, rest.size()), bytes_of(rest));
    EXPECT_TRUE(scanner.ranges().empty());
    EXPECT_EQ(scanner.discarded_ranges(), 1u);
  }
  {
    // Snapshots and the end event are not output: the range goes on.
    CommandRangeScanner scanner;
    read_command_range_events(scanner, output_header(1, 0, kC.size()), bytes_of(kC));
    read_command_range_events(scanner, test_header(binding, 2, 1, RecordKind::snapshot, 8, 8),
                              bytes_of("{}"));
    read_command_range_events(scanner, output_header(3, 8, kD0.size()), bytes_of(kD0));
    // An empty range, 8 to 8, is still a range. The snapshot takes up event number 2, so the range
    // ends in event 3 although just two events held output.
    ASSERT_EQ(scanner.ranges().size(), 1u);
    EXPECT_EQ(scanner.ranges()[0].first_event, 1u);
    EXPECT_EQ(scanner.ranges()[0].last_event, 3u);
  }
}

TEST(CommandRanges, TheHundredAndTwentyNinthRangeIsDropped) {
  std::string stream;
  // A repeat is 8 + 1 + 10 = 19 bytes and makes one complete range. The scanner keeps 128 and
  // drops the last, which shows in range_limit_reached and not in discarded_ranges.
  for (int i = 0; i < 129; ++i) stream += kC + "o" + kD0;
  const CommandRangeScanner scanner = scan(stream);
  EXPECT_EQ(scanner.ranges().size(), 128u);
  EXPECT_TRUE(scanner.range_limit_reached());
  EXPECT_EQ(scanner.discarded_ranges(), 0u);
}

TEST(CommandRanges, RangeIdIsTheDigestOfTheFixedOrderArray) {
  // Events 3 to 5, sequences 7 to 9, offsets 100 to 250, status 0. The values all differ, so two
  // swapped fields would change the digest.
  const CommandRange range{3, 5, 7, 9, 100, 250, 0};
  const std::string text =
      R"(["inferred_osc133_output_markers",")" + std::string(test_support::kRecordingId) +
      R"(",{"first_event":3,"last_event":5,"first_sequence":7,"last_sequence":9,)"
      R"("start_offset":100,"end_offset":250,"reported_exit_status":0}])";
  // An outside program computes the digest, so the check does not lean on the product's own
  // hashing. It prints 64 hex digits first and a name after them, hence the cut below.
  const auto sum = tessaline::test_support::run_program({"sha256sum"}, text);
  ASSERT_EQ(sum.exit_code, 0);
  const std::string id = serialize_command_range(range, test_support::kRecordingId);
  EXPECT_EQ(id, sum.out.substr(0, 64));

  // Every field, the status (number against null) and the recording count.
  std::vector<CommandRange> variants(8, range);
  variants[0].first_event = 4;
  variants[1].last_event = 6;
  variants[2].first_sequence = 8;
  variants[3].last_sequence = 10;
  variants[4].start_offset = 101;
  variants[5].end_offset = 251;
  variants[6].reported_exit_status = std::nullopt;
  variants[7].reported_exit_status = 1;
  for (const CommandRange& changed : variants)
    EXPECT_NE(serialize_command_range(changed, test_support::kRecordingId), id);
  EXPECT_NE(serialize_command_range(range, "1a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9"), id);

  const std::vector<CommandRange> ranges{range, variants[6]};
  const Json entries = command_range_entry_projection(ranges, test_support::kRecordingId);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dump(), R"({"command_range_id":")" + id + R"(","range":)" +
                                   serialize_command_range_to_value(range).dump() + "}");
  EXPECT_TRUE(entries[1]["range"]["reported_exit_status"].is_null());
  // The result points into the given vector, so it is good only while that vector lives and keeps
  // its storage. With another recording id the same range numbers find nothing.
  EXPECT_EQ(find_command_range(ranges, test_support::kRecordingId, id), &ranges[0]);
  EXPECT_EQ(find_command_range(ranges, "1a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9", id), nullptr);
}

CommandCitation valid_citation() {
  CommandCitation citation;
  Citation& recording = citation.command_recording;
  recording.recording_id = std::string(test_support::kRecordingId);
  recording.session_id = std::string(test_support::kSessionId);
  recording.first_event = 2;
  recording.last_event = 4;
  recording.first_sequence = 2;
  recording.last_sequence = 4;
  recording.start_offset = 10;
  recording.end_offset = 20;
  recording.source_digest = std::string(64, 'a');
  recording.inferred_boundary = true;
  citation.reported_exit_status = 2;
  citation.basis = std::string(kCommandBasis);
  // The id is derived from the same numbers that the citation holds, with the status 2 last.
  // Change one of them here and the other place must follow, or the citation no longer passes.
  citation.command_range_id =
      serialize_command_range(CommandRange{2, 4, 2, 4, 10, 20, 2}, test_support::kRecordingId);
  return citation;
}

TEST(CommandRanges, CitationCheck) {
  EXPECT_TRUE(serialize_command_citation_basis(valid_citation()));
  // One field is broken at a time. The last two leave values that are well-formed on their own: a
  // dropped status or an end of 21 instead of 20 fails because the range id was derived from the
  // old numbers.
  const std::vector<std::function<void(CommandCitation&)>> breaks = {
      [](CommandCitation& c) { c.command_recording.recording_id = "recording"; },
      [](CommandCitation& c) { c.command_recording.session_id = "session"; },
      [](CommandCitation& c) { c.command_range_id = std::string(64, 'A'); },
      [](CommandCitation& c) { c.command_recording.source_digest = std::string(63, 'a'); },
      [](CommandCitation& c) { c.command_recording.first_event = 0; },
      [](CommandCitation& c) { c.command_recording.snapshot = true; },
      [](CommandCitation& c) { c.command_recording.inferred_boundary = false; },
      [](CommandCitation& c) { c.command_recording.gap_events = {3}; },
      [](CommandCitation& c) { c.basis = "inferred"; },
      [](CommandCitation& c) { c.execution_authority = true; },
      [](CommandCitation& c) { c.reported_exit_status = std::nullopt; },
      [](CommandCitation& c) { c.command_recording.end_offset = 21; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    CommandCitation citation = valid_citation();
    breaks[i](citation);
    EXPECT_FALSE(serialize_command_citation_basis(citation)) << "break " << i;
  }
  // The braced upper-case UUID form is accepted too.
  CommandCitation braced = valid_citation();
  braced.command_recording.session_id = "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
  EXPECT_TRUE(serialize_command_citation_basis(braced));
}

// ---- Recordings written by the product's writer ----------------------------------

struct RecordingCase {
  ScopeDir s;
  WrapBinding binding = test_binding();
  test_support::CountingRandom random{5};
  capture_context::RequesterIdentity requester{"https://api.example.test", "tenant-1",
                                               "workspace-1", "user-1"};
  std::optional<capture_writer::RecordingWriter> writer;
  std::uint64_t index = 0;
  std::uint64_t offset = 0;

  void event(RecordKind kind, std::string_view bytes, std::optional<GapReason> gap = {}) {
    // A gap has no bytes but stands for lost output, so it moves the offset on by 5; for the other
    // kinds the offset moves by the bytes given.
    const std::uint64_t end = kind == RecordKind::gap ? offset + 5 : offset + bytes.size();
    index += 1;
    const RecordHeader header = test_header(binding, index, index, kind, offset, end, gap);
    offset = end;
    if (!writer) {
      auto created = capture_writer::create_recording_file(
          s.file_of(binding.recording_id), s.key, header, bytes_of(bytes),
          capture_writer::kDefaultFileQuota, random);
      ASSERT_TRUE(created) << message(created);
      writer.emplace(std::move(*created));
      return;
    }
    auto appended = capture_writer::append_recording_event(*writer, header, bytes_of(bytes));
    ASSERT_TRUE(appended) << message(appended);
  }
  void output(std::string_view bytes) { event(RecordKind::output, bytes); }
  void end() { event(RecordKind::end, ""); }

  Result<CommandRangeListing> list() {
    return list_command_ranges(s.dir, requester, s.key, binding.recording_id);
  }
  Result<std::variant<CommandItem, Excluded>> read(const CommandSelection& selection,
                                                   std::uint64_t& scanned) {
    return read_command_recording(s.dir, requester, s.key, selection, scanned);
  }
  CommandSelection select(std::size_t range_index = 0) {
    auto listing = list();
    EXPECT_TRUE(listing) << message(listing);
    if (!listing || listing->ranges.size() <= range_index) return {};
    return {binding.recording_id,
            serialize_command_range(listing->ranges[range_index], binding.recording_id)};
  }
};

// Folds three outcomes into one string: a failed read gives its error sentence, an exclusion its
// reason, a found command the word item. Check for item before taking the CommandItem out.
std::string reason(const Result<std::variant<CommandItem, Excluded>>& result) {
  if (!result) return result.error().message;
  if (const auto* excluded = std::get_if<Excluded>(&*result)) return std::string(excluded->reason);
  return "item";
}

TEST(CommandRanges, ListingOfARecordedSession) {
  RecordingCase r;
  r.output("$ ls\n" + kC + "a.txt\n");
  r.output("b.txt\n" + kD0 + "$ false\n" + kC);
  r.output("\x1b]133;D;1\x07$ ");
  r.output(kC + "unfinished");
  r.end();
  auto listing = r.list();
  ASSERT_TRUE(listing) << message(listing);
  const Json value = serialize_command_range_listing(*listing);
  // The first range starts after 5 bytes of prompt and 8 of mark, at 13, and holds two lines of 6,
  // up to 25. Then 10 for the D mark, 8 for the prompt line and 8 for the C mark give 51, where
  // the second range starts and ends without output.
  const CommandRange first{1, 2, 1, 2, 13, 25, 0};
  const CommandRange second{2, 3, 2, 3, 51, 51, 1};
  Json expected = Json::object();
  expected["recording_id"] = r.binding.recording_id;
  expected["session_id"] = r.binding.session_id;
  expected["ranges"] =
      command_range_entry_projection(std::vector{first, second}, r.binding.recording_id);
  expected["basis"] = "inferred_osc133_output_markers";
  expected["execution_authority"] = false;
  expected["recording_sealed"] = true;
  expected["incomplete_range"] = true;
  expected["discarded_ranges"] = 0;
  expected["invalid_markers"] = 0;
  expected["range_limit_reached"] = false;
  EXPECT_EQ(value.dump(), expected.dump());

  // A recording without markers, not yet sealed.
  RecordingCase plain;
  plain.output("just output\n");
  auto empty = plain.list();
  ASSERT_TRUE(empty) << message(empty);
  EXPECT_TRUE(empty->ranges.empty());
  EXPECT_FALSE(empty->recording_sealed);
  EXPECT_FALSE(empty->incomplete_range);
  EXPECT_EQ(empty->discarded_ranges + empty->invalid_markers, 0u);
}

TEST(CommandRanges, ResolutionFailures) {
  RecordingCase r;
  r.output(kC + "x" + kD0);
  EXPECT_EQ(message(list_command_ranges(r.s.dir, r.requester, r.s.key, "not-a-uuid")),
            "Recording identity invalid.");
  const std::string missing = "2a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";
  EXPECT_EQ(message(list_command_ranges(r.s.dir, r.requester, r.s.key, missing)),
            "Command recording unavailable or exceeds scan limit.");
  std::uint64_t scanned = 0;
  // A missing recording fails the listing but is an exclusion for the read, so a context can still
  // be built from its other sources.
  EXPECT_EQ(reason(r.read({missing, std::string(64, '0')}, scanned)), "source_unavailable");

  const std::string linked = "3a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";
  // The link leads to a valid recording of the same scope, so the refusal is about the link and
  // not about what it points to.
  ASSERT_EQ(::symlink(r.s.file_of(r.binding.recording_id).c_str(), r.s.file_of(linked).c_str()), 0);
  EXPECT_EQ(message(list_command_ranges(r.s.dir, r.requester, r.s.key, linked)),
            "Command recording type invalid.");
  const std::string folder = "4a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";
  std::filesystem::create_directory(r.s.file_of(folder));
  EXPECT_EQ(message(list_command_ranges(r.s.dir, r.requester, r.s.key, folder)),
            "Command recording type invalid.");

  // A copy under another name still names its own recording.
  const std::string copy = "5a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";
  std::filesystem::copy_file(r.s.file_of(r.binding.recording_id), r.s.file_of(copy));
  EXPECT_EQ(message(list_command_ranges(r.s.dir, r.requester, r.s.key, copy)),
            "Command recording scope mismatch.");
  capture_context::RequesterIdentity other = r.requester;
  // The file and the key are unchanged and just the owner differs: holding the key is not enough,
  // the requester must match the scope of the recording.
  other.owner_id = "user-2";
  EXPECT_EQ(message(list_command_ranges(r.s.dir, other, r.s.key, r.binding.recording_id)),
            "Command recording scope mismatch.");

  // Validation failures pass unchanged.
  std::vector<std::uint8_t> damaged = test_support::read_file(r.s.file_of(r.binding.recording_id));
  damaged.back() ^= 1;
  test_support::write_file(r.s.file_of(r.binding.recording_id), damaged);
  EXPECT_EQ(message(r.list()), "Recording event invalid.");
}

TEST(CommandRanges, ReadsOneRangeForContext) {
  RecordingCase r;
  r.output("$ make\n" + kC + "building\x01 \\ done\n");
  r.output("more\n" + kD0 + "$ ");
  r.end();
  const CommandSelection selection = r.select();
  std::uint64_t scanned = 0;
  auto read = r.read(selection, scanned);
  ASSERT_TRUE(read) << message(read);
  ASSERT_TRUE(std::holds_alternative<CommandItem>(*read)) << reason(read);
  const CommandItem& item = std::get<CommandItem>(*read);
  EXPECT_EQ(item.text.view(), "building\\u{0001} \\\\ done\\u{000a}more\\u{000a}");
  const Citation& citation = item.citation.command_recording;
  EXPECT_EQ(citation.recording_id, r.binding.recording_id);
  EXPECT_EQ(citation.session_id, r.binding.session_id);
  EXPECT_EQ(citation.first_event, 1u);
  EXPECT_EQ(citation.last_event, 2u);
  // The prompt line takes 7 bytes and the mark 8, so the range starts at 15. The first event
  // brings 17 bytes and the second 5, up to 37. Offsets count raw output, not the longer escaped
  // text.
  EXPECT_EQ(citation.start_offset, 15u);
  EXPECT_EQ(citation.end_offset, 37u);
  EXPECT_TRUE(citation.recording_sealed);
  EXPECT_TRUE(citation.inferred_boundary);
  EXPECT_FALSE(citation.replacement_characters);
  EXPECT_EQ(item.citation.reported_exit_status, 0);
  EXPECT_EQ(item.citation.command_range_id, selection.command_range_id);
  EXPECT_TRUE(serialize_command_citation_basis(item.citation));
  // Two whole passes over the file.
  EXPECT_EQ(scanned, 2 * std::filesystem::file_size(r.s.file_of(r.binding.recording_id)));

  // A range id derived for another recording is not found.
  CommandSelection foreign = selection;
  foreign.command_range_id = serialize_command_range(CommandRange{1, 2, 1, 2, 15, 37, 0},
                                                     "1a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9");
  scanned = 0;
  EXPECT_EQ(reason(r.read(foreign, scanned)), "range_unavailable");
}

TEST(CommandRanges, OutputLimitsAndReplacementCharacters) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // The limit holds for the escaped text. With 1,048,575 letters and a newline the raw output is
  // exactly at the limit, but the newline becomes 8 characters and the text 1,048,583.
  const std::string limit(1'048'576, 'a');
  const std::vector<Case> cases = {
      {"empty", "", "no_output"},
      {"exactly the limit", limit, "item"},
      {"one byte over", limit + "a", "source_memory_budget"},
      {"escapes grow past the limit", std::string(1'048'575, 'a') + "\n", "source_memory_budget"},
      {"invalid utf8", "ok\xff\xc3", "item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCase r;
    // The marks get events of their own. With empty output the loop adds none, which gives a range
    // from 8 to 8: it can be selected but has nothing to read.
    r.output(kC);
    // Output events hold at most 4096 bytes each.
    for (std::size_t at = 0; at < c.output.size(); at += 4096)
      r.output(std::string_view(c.output).substr(at, 4096));
    r.output(kD0);
    std::uint64_t scanned = 0;
    auto read = r.read(r.select(), scanned);
    EXPECT_EQ(reason(read), c.expected);
    if (c.expected == "item") {
      const CommandItem& item = std::get<CommandItem>(*read);
      if (c.output == limit) {
        EXPECT_EQ(item.text.size(), limit.size());
        EXPECT_FALSE(item.citation.command_recording.replacement_characters);
      } else {
        // The byte 0xff and the cut-off 0xc3 each become U+FFFD, three bytes in UTF-8; the
        // citation's flag tells that the text is not the exact output.
        EXPECT_EQ(item.text.view(), "ok\xef\xbf\xbd\xef\xbf\xbd");
        EXPECT_TRUE(item.citation.command_recording.replacement_characters);
      }
    }
  }
}

TEST(CommandRanges, ScanBudgetOfARequest) {
  // A recording of some 40 MiB of full output events, with one short range
  // in the first.
  ScopeDir s;
  const WrapBinding binding = test_binding();
  std::vector<test_support::TestEvent> events;
  std::uint64_t offset = 0;
  const std::size_t piece = 4096;
  for (std::uint64_t i = 1; i <= 2800; ++i) {
    std::string payload(piece, 'x');
    // The replaced stretch is as long as its replacement, 8 + 10 + 10 = 28 bytes, so the payload
    // keeps the 4096 bytes that its header declares.
    if (i == 1) payload.replace(0, kC.size() + 10 + kD0.size(), kC + "0123456789" + kD0);
    events.push_back({test_header(binding, i, i, RecordKind::output, offset, offset + piece),
                      std::move(payload)});
    offset += piece;
  }
  const std::filesystem::path path = s.file_of(binding.recording_id);
  test_support::write_file(path, test_support::build_recording(s.key, events).bytes);
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::uint64_t size = std::filesystem::file_size(path);
  // The payload is 2800 * 4096 = 11,468,800 bytes, and the file is larger by its storage form. The
  // bounds matter to the cases below: under 64 MiB the file may be read, and two passes fit into
  // 256 MiB.
  ASSERT_GT(size, 30 * MiB);
  ASSERT_LT(size, 64 * MiB);
  const capture_context::RequesterIdentity requester{"https://api.example.test", "tenant-1",
                                                     "workspace-1", "user-1"};
  auto listing = list_command_ranges(s.dir, requester, s.key, binding.recording_id);
  ASSERT_TRUE(listing) << message(listing);
  ASSERT_EQ(listing->ranges.size(), 1u);
  const CommandSelection selection{
      binding.recording_id, serialize_command_range(listing->ranges[0], binding.recording_id)};
  {
    // Too much scanned already: refused before a byte is read.
    std::uint64_t scanned = 256 * MiB - size + 1;
    EXPECT_EQ(reason(read_command_recording(s.dir, requester, s.key, selection, scanned)),
              "scan_budget");
    // One more pass would have ended at 256 MiB + 1. The refusal leaves the counter as it was.
    EXPECT_EQ(scanned, 256 * MiB - size + 1);
  }
  {
    // Room for the first pass only: refused at the second resolution.
    std::uint64_t scanned = 256 * MiB - 2 * size + 1;
    EXPECT_EQ(reason(read_command_recording(s.dir, requester, s.key, selection, scanned)),
              "scan_budget");
    // The first pass stays counted although the read was refused: 256 MiB - 2 * size + 1, plus one
    // size.
    EXPECT_EQ(scanned, 256 * MiB - size + 1);
  }
  {
    // Exactly room for both passes.
    std::uint64_t scanned = 256 * MiB - 2 * size;
    auto read = read_command_recording(s.dir, requester, s.key, selection, scanned);
    ASSERT_EQ(reason(read), "item");
    EXPECT_EQ(scanned, 256 * MiB);
    EXPECT_EQ(std::get<CommandItem>(*read).text.view(), "0123456789");
  }
  {
    // A file above 64 MiB is never read for a command.
    std::uint64_t scanned = 0;
    ::truncate(path.c_str(), static_cast<off_t>(64 * MiB + 1));
    // Growing the file to one byte over the cap comes last because it ruins the recording. The
    // counter starts at 0, so the file's own size is what refuses it.
    EXPECT_EQ(reason(read_command_recording(s.dir, requester, s.key, selection, scanned)),
              "scan_budget");
    EXPECT_EQ(scanned, 0u);
  }
}

}  // namespace context_commands_test
}  // namespace
}  // namespace tessaline::terminal::context_commands
