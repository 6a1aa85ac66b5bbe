/*
 * Runs the recording scans over small recordings built event by event. A scan reports in two
 * places, and both are checked: the returned outcome has the event count and the complete flag,
 * while the tally, page or view is filled in an object of the caller. ScanFixture writes the
 * recording under the key that the scan then needs, and mixed_events and stored_snapshot supply
 * its contents. One test works without a file and calls the snapshot parser and its limit check
 * directly.
 */
#include <gtest/gtest.h>

#include "src/terminal/recording/capture_file.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::capture_file {
namespace {
namespace capture_file_scan_test {

using capture_records::GapReason;
using capture_records::RecordKind;
using test_support::test_binding;
using test_support::test_header;
using test_support::TestEvent;

using ::tessaline::test_support::message;

// path is initialised from dir, so dir has to stay declared before it. A test may call write
// several times; each call replaces the recording at the same path.
struct ScanFixture {
  test_support::TempDir dir;
  SecretBytes key = test_support::test_wrapping_key();
  std::filesystem::path path = dir.path() / "r.vrec";

  void write(const std::vector<TestEvent>& events) {
    test_support::write_file(path, test_support::build_recording(key, events).bytes);
  }
};

// Joins the JSON by hand so that tests can store values a valid snapshot may not have. The
// sequence and accepted bytes must equal those of the event header for the snapshot to be
// accepted. Rows come before columns in the arguments but after them in the text.
std::string stored_snapshot(std::uint64_t sequence, std::uint64_t accepted, int rows = 24,
                            int cols = 80, const char* basis = "consented_output_only") {
  return std::string(R"({"basis":")") + basis + R"(","image":{"sequence":)" +
         std::to_string(sequence) + R"(,"accepted_bytes":)" + std::to_string(accepted) +
         R"(,"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
         R"(,"cursor":[1,2],"alternate_screen":true,"ansi":[27,91,109],"text":"$ ls\n"}})";
}

// before_consent gap, outputs, a snapshot, a paused gap, more output, end.
std::vector<TestEvent> mixed_events() {
  // The offsets form a chain in which each event starts where the one before it ended: 0-40,
  // 40-45, 45-45, 45-60, 60-63, 63-63. An output spans as many bytes as its payload, a gap
  // advances the offset with an empty payload, and the snapshot and the end leave it in place.
  // Sequence numbers may repeat but do not fall.
  const auto binding = test_binding();
  std::vector<TestEvent> events;
  events.push_back(
      {test_header(binding, 1, 3, RecordKind::gap, 0, 40, GapReason::before_consent), ""});
  events.push_back({test_header(binding, 2, 4, RecordKind::output, 40, 45), "hello"});
  // Sequence 4 and offset 45 appear in both the header and the payload, as the snapshot check
  // requires.
  events.push_back(
      {test_header(binding, 3, 4, RecordKind::snapshot, 45, 45), stored_snapshot(4, 45)});
  events.push_back({test_header(binding, 4, 6, RecordKind::gap, 45, 60, GapReason::paused), ""});
  events.push_back({test_header(binding, 5, 7, RecordKind::output, 60, 63), "abc"});
  events.push_back({test_header(binding, 6, 7, RecordKind::end, 63, 63), ""});
  return events;
}

TEST(RecordingScan, CatalogTalliesEveryEvent) {
  ScanFixture f;
  f.write(mixed_events());
  CatalogTally tally;
  auto outcome = scan_recording_catalog(f.path, f.key, test_binding(), kScanSizeBound, tally);
  ASSERT_TRUE(outcome) << message(outcome);
  EXPECT_EQ(outcome->events, 6u);
  EXPECT_TRUE(outcome->complete);
  // "hello" and "abc" make 5 + 3 = 8; the 40 and 15 bytes covered by the gaps were not recorded
  // and do not count.
  EXPECT_EQ(tally.output_bytes, 8u);
  EXPECT_EQ(tally.gaps, 2u);
  EXPECT_EQ(tally.snapshots, 1u);
  // Calling mixed_events again works as a reference because the wall time in the header depends on
  // the arguments alone.
  EXPECT_EQ(tally.first_wall_time_ms, mixed_events()[0].header.wall_time_ms);
  EXPECT_EQ(tally.last_wall_time_ms, mixed_events()[5].header.wall_time_ms);

  // Only a before_consent gap and the end.
  const auto binding = test_binding();
  // Without any output the byte count must stay zero, although the gap moves the offset to 9. The
  // first time then comes from the gap, so it is not tied to output.
  f.write({{test_header(binding, 1, 2, RecordKind::gap, 0, 9, GapReason::before_consent), ""},
           {test_header(binding, 2, 2, RecordKind::end, 9, 9), ""}});
  CatalogTally small;
  ASSERT_TRUE(scan_recording_catalog(f.path, f.key, binding, kScanSizeBound, small));
  EXPECT_EQ(small.output_bytes, 0u);
  EXPECT_EQ(small.gaps, 1u);
  EXPECT_EQ(small.snapshots, 0u);
  EXPECT_EQ(*small.first_wall_time_ms,
            test_header(binding, 1, 2, RecordKind::gap, 0, 9).wall_time_ms);
  EXPECT_EQ(small.last_wall_time_ms,
            test_header(binding, 2, 2, RecordKind::end, 9, 9).wall_time_ms);

  std::optional<std::uint64_t> first;
  // The scan for the first time alone has to agree with the catalog scan of the same file.
  auto accounted = scan_recording_first_time(f.path, f.key, binding, kScanSizeBound, first);
  ASSERT_TRUE(accounted);
  EXPECT_EQ(first, small.first_wall_time_ms);
}

TEST(RecordingScan, EventsPage) {
  ScanFixture f;
  std::vector<std::string> chunks(150, "x");
  // One event per chunk and no end event: 150 events, and a recording that is not complete.
  f.write(test_support::output_events(test_binding(), chunks, false));
  // The first number is the event index to start after and the second the largest page size, so 0
  // and 100 select events 1 to 100.
  EventsPageRequest page{0, 100, {}};
  auto outcome = scan_recording_events_page(f.path, f.key, test_binding(), kScanSizeBound, page);
  ASSERT_TRUE(outcome) << message(outcome);
  // The scan goes on after the page is full, so the outcome counts the whole recording and not
  // just the page.
  EXPECT_EQ(outcome->events, 150u);
  EXPECT_FALSE(outcome->complete);
  ASSERT_EQ(page.headers.size(), 100u);
  EXPECT_EQ(page.headers.front().event_index, 1u);
  EXPECT_EQ(page.headers.back().event_index, 100u);
  // Starting after 140 leaves events 141 to 150, ten headers although 100 were asked for.
  EventsPageRequest tail{140, 100, {}};
  ASSERT_TRUE(scan_recording_events_page(f.path, f.key, test_binding(), kScanSizeBound, tail));
  EXPECT_EQ(tail.headers.size(), 10u);
  // Starting after the last event is no error: the page stays empty and the count is still 150.
  EventsPageRequest beyond{150, 100, {}};
  auto none = scan_recording_events_page(f.path, f.key, test_binding(), kScanSizeBound, beyond);
  ASSERT_TRUE(none);
  EXPECT_TRUE(beyond.headers.empty());
  EXPECT_EQ(none->events, 150u);
}

TEST(RecordingScan, SnapshotAtOneEvent) {
  ScanFixture f;
  f.write(mixed_events());
  SnapshotRequest request{3, std::nullopt};
  auto outcome = scan_recording_snapshot(f.path, f.key, test_binding(), kScanSizeBound, request);
  ASSERT_TRUE(outcome) << message(outcome);
  EXPECT_TRUE(outcome->complete);
  ASSERT_TRUE(request.view);
  // Comparing the dumped text fixes the order of the members as well as their values. The cursor
  // and the ansi bytes are stored in the payload but are not part of the view.
  EXPECT_EQ(request.view->dump(),
            R"({"event_index":3,"sequence":4,"accepted_bytes":45,"rows":24,"cols":80,)"
            R"("alternate_screen":true,"text":"$ ls\n","basis":"consented_output_only"})");
  // Events are numbered from 1 to 6 here, so 0 and 7 lie just outside. A target that does not
  // exist leaves the view empty and the scan successful, so callers have to test the view too.
  for (const std::uint64_t target : {0u, 7u}) {
    SnapshotRequest absent{target, std::nullopt};
    auto scanned = scan_recording_snapshot(f.path, f.key, test_binding(), kScanSizeBound, absent);
    ASSERT_TRUE(scanned) << message(scanned);
    EXPECT_EQ(scanned->events, 6u);
    EXPECT_FALSE(absent.view);
  }
  // Event 2 exists but is an output, which fails the scan, unlike an index that is not there.
  SnapshotRequest output{2, std::nullopt};
  EXPECT_EQ(message(scan_recording_snapshot(f.path, f.key, test_binding(), kScanSizeBound, output)),
            "Selected event is not a snapshot.");
}

TEST(RecordingScan, SnapshotPayloadRules) {
  const auto binding = test_binding();
  // The output "ab" moves the offset to 2 before the snapshot, so a payload with sequence 4 and 2
  // accepted bytes fits its header.
  const auto with_snapshot = [&](std::string payload) {
    return std::vector<TestEvent>{
        {test_header(binding, 1, 4, RecordKind::output, 0, 2), "ab"},
        {test_header(binding, 2, 4, RecordKind::snapshot, 2, 2), std::move(payload)},
        {test_header(binding, 3, 4, RecordKind::end, 2, 2), ""}};
  };
  // The first five entries each change one value of the accepted payload stored_snapshot(4, 2);
  // the rest break the JSON structure. All of them get the same sentence, so the payload is
  // printed on a mismatch to tell them apart.
  const std::string invalid[] = {
      stored_snapshot(4, 3),                        // accepted bytes differ from the offset
      stored_snapshot(5, 2),                        // sequence differs
      stored_snapshot(4, 2, 3),                     // rows below 4
      stored_snapshot(4, 2, 24, 501),               // cols above 500
      stored_snapshot(4, 2, 24, 80, "everything"),  // basis
      R"({"basis":"consented_output_only"})",       // no image
      stored_snapshot(4, 2) + "x",                  // trailing text
      R"({"basis":"consented_output_only","basis":"consented_output_only","image":{}})",
  };
  ScanFixture f;
  for (const std::string& payload : invalid) {
    f.write(with_snapshot(payload));
    SnapshotRequest request{2, std::nullopt};
    EXPECT_EQ(message(scan_recording_snapshot(f.path, f.key, binding, kScanSizeBound, request)),
              "Recording snapshot invalid.")
        << payload;
  }
  // 4 rows and 10 columns are the lowest accepted values, so both lower bounds are inclusive.
  f.write(with_snapshot(stored_snapshot(4, 2, 4, 10)));
  SnapshotRequest smallest{2, std::nullopt};
  EXPECT_EQ(message(scan_recording_snapshot(f.path, f.key, binding, kScanSizeBound, smallest)),
            "ok");
  // A damaged frame after the target fails the scan although the view was filled.
  auto built = test_support::build_recording(f.key, with_snapshot(stored_snapshot(4, 2)));
  // The last byte belongs to the end event, one frame after the target, so the scan must read on
  // past the snapshot to notice the damage. A view may be used only when the scan itself
  // succeeded.
  built.bytes.back() ^= 1;
  test_support::write_file(f.path, built.bytes);
  SnapshotRequest damaged{2, std::nullopt};
  EXPECT_EQ(message(scan_recording_snapshot(f.path, f.key, binding, kScanSizeBound, damaged)),
            "Recording event invalid.");
}

// Checks two separate steps. read_stored_snapshot judges only the structure, so a basis of "b"
// still reads; stored_snapshot_fits_event then compares the values with the event header and the
// limits.
TEST(RecordingScan, StoredSnapshotRecordAndItsEvent) {
  // The span only points into the text, so the string has to live until the read is done. A
  // temporary string passed in the same expression does.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::string image =
      R"({"sequence":4,"accepted_bytes":2,"cols":80,"rows":24,"cursor":[1,2],)"
      R"("alternate_screen":false,"ansi":[27],"text":"$ "})";
  struct Shape {
    const char* what;
    std::string payload;
    bool reads;
  };
  // A record reads as an object with its members in any order or as an array by position. Missing
  // or additional parts are refused; the image has eight, so the array of seven lacks its text.
  // Blanks may follow the value, but a second value may not.
  const Shape shapes[] = {
      {"object", R"({"basis":"consented_output_only","image":)" + image + "}", true},
      {"members reversed", R"({"image":)" + image + R"(,"basis":"consented_output_only"})", true},
      {"two elements", R"(["consented_output_only",)" + image + "]", true},
      {"trailing blanks", R"(["b",)" + image + "] \n\t\r", true},
      {"three elements", R"(["consented_output_only",)" + image + ",1]", false},
      {"one element", R"(["consented_output_only"])", false},
      {"an additional member",
       R"({"basis":"consented_output_only","image":)" + image + R"(,"note":1})", false},
      {"basis a number", R"({"basis":1,"image":)" + image + "}", false},
      {"image of seven elements", R"({"basis":"b","image":[4,2,80,24,[1,2],false,[27]]})", false},
      {"a second value after it", R"(["b",)" + image + "] []", false},
  };
  for (const Shape& shape : shapes) {
    EXPECT_EQ(read_stored_snapshot(bytes(shape.payload)).has_value(), shape.reads) << shape.what;
  }

  // Sequence 4 and offset 2 match the image text above, so the unchanged record fits and each
  // change below is the sole cause of a refusal.
  const RecordHeader header = test_header(test_binding(), 2, 4, RecordKind::snapshot, 2, 2);
  struct Bound {
    const char* what;
    void (*change)(StoredSnapshot&);
    bool request;  // fits the snapshot request (text at most 1,000,000 bytes)
    bool context;  // fits the context read (text at most 1,048,576 bytes)
  };
  // The limits are inclusive and tested on both sides: 4 to 300 rows, 10 to 500 columns and at
  // most 8,000,000 ansi bytes. Only the text limit differs between the two readers, so the
  // expectations part just for texts of 1,000,001 and 1,048,576 bytes.
  const Bound bounds[] = {
      {"as recorded", [](StoredSnapshot&) {}, true, true},
      {"4 rows", [](StoredSnapshot& s) { s.image.rows = 4; }, true, true},
      {"300 rows", [](StoredSnapshot& s) { s.image.rows = 300; }, true, true},
      {"3 rows", [](StoredSnapshot& s) { s.image.rows = 3; }, false, false},
      {"301 rows", [](StoredSnapshot& s) { s.image.rows = 301; }, false, false},
      {"10 columns", [](StoredSnapshot& s) { s.image.cols = 10; }, true, true},
      {"500 columns", [](StoredSnapshot& s) { s.image.cols = 500; }, true, true},
      {"9 columns", [](StoredSnapshot& s) { s.image.cols = 9; }, false, false},
      {"501 columns", [](StoredSnapshot& s) { s.image.cols = 501; }, false, false},
      {"text of 1,000,000", [](StoredSnapshot& s) { s.image.text.assign(1'000'000, 'x'); }, true,
       true},
      {"text of 1,000,001", [](StoredSnapshot& s) { s.image.text.assign(1'000'001, 'x'); }, false,
       true},
      {"text of 1,048,576", [](StoredSnapshot& s) { s.image.text.assign(1'048'576, 'x'); }, false,
       true},
      {"text of 1,048,577", [](StoredSnapshot& s) { s.image.text.assign(1'048'577, 'x'); }, false,
       false},
      {"ansi of 8,000,000", [](StoredSnapshot& s) { s.image.ansi.assign(8'000'000, 27); }, true,
       true},
      {"ansi of 8,000,001", [](StoredSnapshot& s) { s.image.ansi.assign(8'000'001, 27); }, false,
       false},
      {"another sequence", [](StoredSnapshot& s) { s.image.sequence = 5; }, false, false},
      {"accepted bytes past the offset", [](StoredSnapshot& s) { s.image.accepted_bytes = 3; },
       false, false},
      {"basis in capitals", [](StoredSnapshot& s) { s.basis = "CONSENTED_OUTPUT_ONLY"; }, false,
       false},
      {"basis with a blank", [](StoredSnapshot& s) { s.basis += " "; }, false, false},
  };
  for (const Bound& bound : bounds) {
    // The record is read anew for each bound, so that one change does not carry over into the
    // next.
    auto stored =
        read_stored_snapshot(bytes(R"({"basis":"consented_output_only","image":)" + image + "}"));
    ASSERT_TRUE(stored);
    bound.change(*stored);
    EXPECT_EQ(stored_snapshot_fits_event(*stored, header, 1'000'000), bound.request) << bound.what;
    EXPECT_EQ(stored_snapshot_fits_event(*stored, header, 1'048'576), bound.context) << bound.what;
  }
}

TEST(RecordingScan, WorkFailureEndsTheScan) {
  ScanFixture f;
  f.write(mixed_events());
  int seen = 0;
  // The callback runs once per event, in order, and its error becomes the result of the scan.
  auto outcome = scan_recording_events(f.path, f.key, test_binding(), kScanSizeBound,
                                       [&](const capture_records::RecordHeader& header,
                                           std::span<const std::uint8_t>) -> Result<void> {
                                         ++seen;
                                         // The counter is raised before this check, so the failing
                                         // event is included. Of six events the callback sees two,
                                         // which shows that the third is not delivered after a
                                         // failure.
                                         if (header.event_index == 2) return fail("stop here.");
                                         return {};
                                       });
  EXPECT_EQ(message(outcome), "stop here.");
  EXPECT_EQ(seen, 2);
}

}  // namespace capture_file_scan_test
}  // namespace
}  // namespace tessaline::terminal::capture_file
