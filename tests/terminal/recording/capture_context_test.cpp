/*
 * Builds encrypted recordings on disk, reads them back through two kinds of sink and checks the
 * collected text, limits and source digest. Events lays out the stream, ReadFixture seals it into
 * a file, and a sink that holds the wanted range is passed to the read. The sink's range must be
 * set before the read, and its results are inspected afterwards. A read validates the entire file
 * even when the range covers one event. Expected digests come from the external sha256sum program,
 * so a mistake in the product's framing cannot hide in the expectation.
 */
#include "src/terminal/recording/capture_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "src/terminal/context/context_commands.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::capture_context {
namespace {
namespace capture_context_test {

using capture_records::GapReason;
using capture_records::RecordKind;
using context_commands::CommandProvenanceSink;
using context_commands::read_command_provenance;
using test_support::test_binding;
using test_support::test_header;
using test_support::TestEvent;

using ::tessaline::test_support::message;

// Makes a snapshot payload whose sequence and accepted count must agree with the event that
// carries it. The defaults are accepted values, so a test can spoil one at a time. The two
// trailing spaces are JSON whitespace and do not make the payload invalid.
std::string stored_snapshot(std::uint64_t sequence, std::uint64_t accepted, int rows = 24,
                            int cols = 80, const char* basis = "consented_output_only") {
  return std::string(R"({"basis":")") + basis + R"(","image":{"sequence":)" +
         std::to_string(sequence) + R"(,"accepted_bytes":)" + std::to_string(accepted) +
         R"(,"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
         R"(,"cursor":[1,2],"alternate_screen":false,"ansi":[27,91,109],"text":"$ ls\n"}}  )";
}

// Builds events with consecutive indexes and offsets.
struct Events {
  WrapBinding binding = test_binding();
  std::vector<TestEvent> list;
  std::uint64_t offset = 0;

  Events& output(std::string bytes) {
    // The end is computed before the bytes are moved into add; in one call expression the move
    // could come first and leave a size of zero.
    const std::uint64_t end = offset + bytes.size();
    add(RecordKind::output, end, std::move(bytes));
    return *this;
  }
  // A gap covers four stream bytes but carries no payload. After "hello" it spans 5 to 9, and the
  // next output starts at 9.
  Events& gap() {
    add(RecordKind::gap, offset + 4, "", GapReason::paused);
    return *this;
  }
  // Snapshots and end events take no room in the stream: they start and end at the current offset.
  Events& snapshot(std::string payload) {
    add(RecordKind::snapshot, offset, std::move(payload));
    return *this;
  }
  Events& end() {
    add(RecordKind::end, offset, "");
    return *this;
  }
  // The event's position in the list, counted from 1, serves as both its index and its sequence.
  // Moving offset to end makes the next event start where this one stopped.
  void add(RecordKind kind, std::uint64_t end, std::string payload,
           std::optional<GapReason> gap = {}) {
    const std::uint64_t index = list.size() + 1;
    list.push_back(
        {test_header(binding, index, index, kind, offset, end, gap), std::move(payload)});
    offset = end;
  }
};

struct ReadFixture {
  test_support::TempDir dir;
  SecretBytes key = test_support::test_wrapping_key();
  // Initialised from dir, so dir has to be declared before it.
  std::filesystem::path path = dir.path() / "r.vrec";
  test_support::BuiltRecording built;

  // Seals the events and replaces the file at path. The built bytes and frame offsets are kept so
  // that a test can damage a copy at a known frame.
  void write(const Events& events) {
    built = test_support::build_recording(key, events.list);
    test_support::write_file(path, built.bytes);
  }
  // The default budget is 64 MiB, far above the files built here, so it matters only where a test
  // passes its own value.
  Result<BudgetedScan> read(RecordingContextSink& sink, std::uint64_t budget = 67'108'864) {
    return read_context_recording(path, key, test_binding(), budget, sink);
  }
  Result<BudgetedScan> provenance(CommandProvenanceSink& sink) {
    return read_command_provenance(path, key, test_binding(), 67'108'864, sink);
  }
};

// Both ends of the range are inclusive: 1 to 3 selects three events.
void select(RecordingContextSink& sink, std::uint64_t first, std::uint64_t last,
            bool snapshot = false) {
  sink.selection = SourceSelection{std::string(test_support::kRecordingId), first, last, snapshot};
}

// The source digest computed apart from the product: each event's header
// text and plaintext behind their 8-byte big-endian lengths, hashed by
// sha256sum.
std::string independent_digest(const std::vector<TestEvent>& events) {
  std::string framed;
  const auto put = [&framed](std::string_view part) {
    // Writes the length from the highest byte down: a five-byte part is preceded by seven zero
    // bytes and then 0x05.
    for (int shift = 56; shift >= 0; shift -= 8)
      framed.push_back(static_cast<char>((part.size() >> shift) & 0xFF));
    framed.append(part);
  };
  for (const TestEvent& event : events) {
    std::string header;
    EXPECT_TRUE(capture_records::serialize_record_header(header, event.header));
    put(header);
    put(event.payload);
  }
  const auto sum = tessaline::test_support::run_program({"sha256sum"}, framed);
  EXPECT_EQ(sum.exit_code, 0);
  // sha256sum prints a file name after the hash; the first 64 characters are the 32 digest bytes
  // in hex.
  return sum.out.substr(0, 64);
}

// Finishes the sink's own hash object, so a test calls it once for a sink, after the read.
std::string finish(crypto::Sha256& digest) {
  return hex_lower(digest.finish());
}

TEST(ContextReads, OutputOfARangeWithGapMarkersAndItsDigest) {
  ReadFixture f;
  Events events;
  events.output("hello").gap().output("abc").snapshot(stored_snapshot(4, 13)).end();
  f.write(events);
  RecordingContextSink sink;
  select(sink, 1, 3);
  auto read = f.read(sink);
  ASSERT_TRUE(read) << message(read);
  // The outcome counts the five events of the file, whereas events_in_range below counts the three
  // selected ones.
  EXPECT_EQ(read->outcome.events, 5u);
  EXPECT_TRUE(read->outcome.complete);
  EXPECT_EQ(read->bytes_consumed, f.built.bytes.size());
  EXPECT_EQ(sink.text.view(), "hello\n[recording gap: event 2]\nabc");  // a 26-byte marker
  EXPECT_EQ(sink.events_in_range, 3u);
  EXPECT_EQ(sink.first_header, events.list[0].header);
  EXPECT_EQ(sink.last_header, events.list[2].header);
  EXPECT_EQ(sink.gap_events, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(sink.over_budget);
  EXPECT_FALSE(sink.snapshot_required);
  // The gap event is part of the digest too, with its header and a payload length of zero.
  EXPECT_EQ(finish(sink.digest),
            independent_digest({events.list.begin(), events.list.begin() + 3}));

  // A range after the last event reads nothing but still validates.
  RecordingContextSink after;
  // The file has five events, so the range 10 to 20 matches none and the header fields stay unset.
  select(after, 10, 20);
  ASSERT_TRUE(f.read(after));
  EXPECT_EQ(after.events_in_range, 0u);
  EXPECT_FALSE(after.first_header);
  EXPECT_FALSE(after.last_header);
  EXPECT_TRUE(after.text.empty());

  // The budget bounds the file before anything is decrypted.
  RecordingContextSink small;
  // A budget one byte below the file size is enough to refuse it.
  select(small, 1, 3);
  EXPECT_EQ(message(f.read(small, f.built.bytes.size() - 1)),
            "Recording file exceeds limit or has invalid type.");
}

TEST(ContextReads, OutputAndGapLimitsSetOverBudget) {
  ReadFixture f;
  Events events;
  // Output events hold at most 4096 bytes each.
  for (int i = 0; i < 255; ++i) events.output(std::string(4096, 'a'));
  // 255 events of 4096 bytes make 1,044,480, and 4090 more make 1,048,570, which leaves six bytes
  // below 1 MiB. The ten-byte event does not fit. The one-byte events would, but once output has
  // been refused no later output is added, so the text has no hole in its middle.
  events.output(std::string(4090, 'a'))
      .output("0123456789")  // would pass 1 MiB: refused
      .output("b")           // smaller, still refused
      .output("c")
      .output("d")
      .output("e")
      .gap();  // its marker still goes in
  f.write(events);
  RecordingContextSink sink;
  select(sink, 1, 262);
  ASSERT_TRUE(f.read(sink));
  EXPECT_TRUE(sink.over_budget);
  // The 28 bytes are the marker: 26 characters in brackets and a newline on either side. It takes
  // the text past 1 MiB, so the output limit does not hold back this marker.
  EXPECT_EQ(sink.text.size(), 1'048'570u + 28u);
  EXPECT_EQ(sink.text.view().substr(1'048'570), "\n[recording gap: event 262]\n");

  ReadFixture g;
  Events gaps;
  // One gap more than the 128 that are kept. The 129th sets over_budget and adds neither a list
  // entry nor a marker.
  for (int i = 0; i < 129; ++i) gaps.gap();
  g.write(gaps);
  RecordingContextSink many;
  select(many, 1, 129);
  ASSERT_TRUE(g.read(many));
  EXPECT_TRUE(many.over_budget);
  EXPECT_EQ(many.gap_events.size(), 128u);
  EXPECT_EQ(many.gap_events.back(), 128u);
  EXPECT_TRUE(many.text.view().ends_with("[recording gap: event 128]\n"));
}

TEST(ContextReads, SnapshotSelections) {
  ReadFixture f;
  Events events;
  events.output("$ ls\n").snapshot(stored_snapshot(2, 5));
  f.write(events);
  RecordingContextSink sink;
  select(sink, 2, 2, true);
  ASSERT_TRUE(f.read(sink));
  // The text is taken from the image inside the snapshot. The equal output of event 1 lies outside
  // the range 2 to 2.
  EXPECT_EQ(sink.text.view(), "$ ls\n");
  EXPECT_FALSE(sink.snapshot_required);

  // An output event in a snapshot range is counted and digested but adds
  // no text.
  RecordingContextSink mixed;
  select(mixed, 1, 2, true);
  ASSERT_TRUE(f.read(mixed));
  // Adding event 1 to the range is the sole difference from the read above, and it raises the
  // flag.
  EXPECT_TRUE(mixed.snapshot_required);
  EXPECT_EQ(mixed.events_in_range, 2u);
  EXPECT_EQ(mixed.text.view(), "$ ls\n");
  EXPECT_EQ(finish(mixed.digest), independent_digest(events.list));

  // The accepted form is sequence 2 with 5 accepted bytes. In order, these cases spoil the rows,
  // the columns, the sequence, the accepted count and the basis, then leave out the image, and
  // last put a character after the JSON.
  const std::vector<std::string> invalid = {
      stored_snapshot(2, 5, 3, 80),
      stored_snapshot(2, 5, 24, 501),
      stored_snapshot(3, 5),
      stored_snapshot(2, 4),
      stored_snapshot(2, 5, 24, 80, "consented_output"),
      R"({"basis":"consented_output_only"})",
      stored_snapshot(2, 5) + "x",
  };
  for (const std::string& snapshot : invalid) {
    SCOPED_TRACE(snapshot);
    Events bad;
    bad.output("$ ls\n").snapshot(snapshot);
    f.write(bad);
    RecordingContextSink refused;
    select(refused, 2, 2, true);
    EXPECT_EQ(message(f.read(refused)), "Context snapshot invalid.");
  }
}

TEST(ContextReads, TheWholeFileMustBeIntact) {
  ReadFixture f;
  Events events;
  events.output("inside").output("after");
  f.write(events);
  std::vector<std::uint8_t> damaged = f.built.bytes;
  // Entry 1 of frame_offsets is the first event, so entry 2 is the second. The changed bit lies
  // outside the selected range 1 to 1, and the read still has to fail.
  damaged[f.built.frame_offsets[2] + 40] ^= 1;  // the second event's frame
  test_support::write_file(f.path, damaged);
  RecordingContextSink sink;
  select(sink, 1, 1);
  EXPECT_NE(message(f.read(sink)), "ok");

  // A frame after the end event, outside the range.
  Events ended;
  ended.output("inside").end();
  f.write(ended);
  std::vector<std::uint8_t> extended = f.built.bytes;
  // The copied bytes are the complete, undamaged frame of event 1. Put behind the end event, it is
  // refused for its position and not for its content.
  extended.insert(extended.end(), f.built.bytes.begin() + f.built.frame_offsets[1],
                  f.built.bytes.begin() + f.built.frame_offsets[2]);
  test_support::write_file(f.path, extended);
  RecordingContextSink late;
  select(late, 1, 1);
  EXPECT_EQ(message(f.read(late)), "Recording event count invalid.");

  // Another recording's binding.
  f.write(events);
  RecordingContextSink foreign;
  select(foreign, 1, 1);
  // Key and file are the right ones here; the owner in the binding alone differs, and that is
  // enough to fail the read.
  WrapBinding other = test_binding();
  other.owner_id = "user-2";
  EXPECT_NE(message(read_context_recording(f.path, f.key, other, 67'108'864, foreign)), "ok");
}

TEST(ContextReads, ProvenanceCollectsTheWindowAndDigestsTheRange) {
  ReadFixture f;
  Events events;
  // The events span 0 to 6, 6 to 10 and 10 to 13. The fourth wraps "z" in the terminal sequences
  // 133;C and 133;D, which the scanner takes as one command range.
  events.output("abcdef").output("ghij").output("klm").output("\x1b]133;C\x07z\x1b]133;D\x07");
  f.write(events);
  CommandProvenanceSink sink;
  sink.first_event = 1;
  sink.last_event = 3;
  // The window 3 to 8 cuts inside events: "def" comes from the first and "gh" from the second.
  sink.start_offset = 3;
  sink.end_offset = 8;
  ASSERT_TRUE(f.provenance(sink));
  EXPECT_EQ(std::string(sink.output.begin(), sink.output.end()), "defgh");
  // The third event lies outside the window and is still digested.
  EXPECT_EQ(finish(sink.digest),
            independent_digest({events.list.begin(), events.list.begin() + 3}));
  // The scanner saw the events outside the range too.
  ASSERT_EQ(sink.scanner.ranges().size(), 1u);
  EXPECT_EQ(sink.scanner.ranges()[0].first_event, 4u);
}

TEST(ContextReads, DigestOfOneThreeByteEvent) {
  ReadFixture f;
  Events events;
  events.output("ab\n");
  f.write(events);
  CommandProvenanceSink sink;
  sink.first_event = 1;
  sink.last_event = 1;
  sink.start_offset = 0;
  sink.end_offset = 3;
  ASSERT_TRUE(f.provenance(sink));
  std::string header;
  ASSERT_TRUE(capture_records::serialize_record_header(header, events.list[0].header));
  // The frame below writes the header length in two bytes behind six zeros, which holds only for
  // sizes under 65536.
  ASSERT_LT(header.size(), 65536u);
  std::string framed(6, '\0');
  framed.push_back(static_cast<char>(header.size() >> 8));
  framed.push_back(static_cast<char>(header.size() & 0xFF));
  framed += header;
  // The byte \x03 and "ab" must stay separate literals: a hex escape takes every hex digit that
  // follows, so "\x03ab" would be read as one escape.
  framed += std::string(7, '\0') + "\x03" + "ab\n";
  const auto sum = tessaline::test_support::run_program({"sha256sum"}, framed);
  EXPECT_EQ(finish(sink.digest), sum.out.substr(0, 64));
}

}  // namespace capture_context_test
}  // namespace
}  // namespace tessaline::terminal::capture_context
