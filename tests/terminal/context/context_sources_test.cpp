/*
 * Checks how a range of recorded terminal events becomes a context item, and how such an item is
 * shortened to a summary. Events lays out a recording in memory; RecordingFixture builds it into a
 * file under a key and reads a range back, and outcome_of reduces the result to one string. Most
 * summary tests use no file and hand build_context_summary a ready-made item; the last goes from
 * the recording file to a summary in one call. The reads of a test share one scan counter, so its
 * state carries from read to read.
 */
#include "src/terminal/context/context_sources.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "src/terminal/context/context_store.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal::context_sources {
namespace {
namespace context_sources_test {

using capture_records::GapReason;
using capture_records::RecordKind;
using capture_records::WrapBinding;
using context::Citation;
using context::Excluded;
using context::SummaryCitation;
using context_summary::ProjectionRange;
using ::tessaline::test_support::message;
using test_support::TestEvent;

// The tenant and workspace tie a reader to the recording, the session does not: below, another
// workspace_id is refused while another session_id still reads the same range.
session::Binding owner() {
  return session::Binding{"https://api.example.test",
                          "tenant-1",
                          "workspace-1",
                          "user-1",
                          "device-1",
                          "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                          1};
}

// Lays out a recording event by event. Events are numbered from 1 and each starts at the offset
// where the one before it ended, so calls must be chained in recording order.
struct Events {
  WrapBinding binding = test_support::test_binding();
  std::vector<TestEvent> list;
  std::uint64_t offset = 0;

  Events& output(std::string bytes) {
    // The end is worked out before the bytes are moved away; after the move their size could no
    // longer be relied on.
    const std::uint64_t end = offset + bytes.size();
    add(RecordKind::output, end, std::move(bytes));
    return *this;
  }
  Events& gap() {
    // A gap advances the offset by 4 without a payload. In the first test the output "hello\x1b"
    // covers 0 to 6, the gap 6 to 10, the next output 10 to 14 and the second gap 14 to 18.
    add(RecordKind::gap, offset + 4, "", GapReason::paused);
    return *this;
  }
  Events& end() {
    add(RecordKind::end, offset, "");
    return *this;
  }
  void add(RecordKind kind, std::uint64_t end, std::string payload,
           std::optional<GapReason> gap = {}) {
    // Taken before the event is appended, so the first event gets 1. The same number is passed for
    // both counters of the header.
    const std::uint64_t index = list.size() + 1;
    list.push_back({test_support::test_header(binding, index, index, kind, offset, end, gap),
                    std::move(payload)});
    // Moves on only after the header is made, since the header needs the old offset as its start.
    offset = end;
  }
};

struct RecordingFixture : ::testing::Test {
  test_support::TempDir dir;
  SecretBytes key = test_support::test_wrapping_key();
  std::filesystem::path recordings = dir.path() / "recordings";
  // Passed to every read of the test. Once it stands at the limit, later reads are turned away
  // until a test sets it back.
  SourceScanCounter counter;

  void write(const Events& events) {
    std::filesystem::create_directories(recordings);
    // The file name is the recording id plus .vrec, the same id that read() selects by. A second
    // call in a test puts a new recording in the place of the first.
    test_support::write_file(recordings / (std::string(test_support::kRecordingId) + ".vrec"),
                             test_support::build_recording(key, events.list).bytes);
  }
  // Both ends of the range are included: 1 to 4 takes in four events.
  SourceOutcome read(std::uint64_t first, std::uint64_t last, bool snapshot = false,
                     const session::Binding& binding = owner()) {
    return resolve_recording_source(
        recordings, binding, key,
        SourceSelection{std::string(test_support::kRecordingId), first, last, snapshot}, counter);
  }
};

std::string outcome_of(const SourceOutcome& outcome) {
  // The error is looked at first, because the outcome may be dereferenced only when it holds a
  // value. An exclusion is such a value, not an error, and gives its reason word.
  if (!outcome) return outcome.error().message;
  if (const auto* excluded = std::get_if<Excluded>(&*outcome)) return std::string(excluded->reason);
  return "item";
}

using RecordingSource = RecordingFixture;

TEST_F(RecordingSource, RangeWithGapsAndItsCitation) {
  Events events;
  events.output("hello\x1b").gap().output("abc\xff").gap().end();
  write(events);
  auto outcome = read(1, 4);
  // Must hold before std::get below, which throws if the outcome is an exclusion.
  ASSERT_EQ(outcome_of(outcome), "item");
  const auto& item = std::get<context::ContextItem>(*outcome);
  EXPECT_EQ(item.text.view(),
            "hello\\u{001b}\\u{000a}[recording gap: event 2]\\u{000a}abc\xEF\xBF\xBD"
            "\\u{000a}[recording gap: event 4]\\u{000a}");
  const auto& citation = std::get<Citation>(item.citation);
  EXPECT_EQ(citation.session_id, test_support::kSessionId);
  EXPECT_EQ(citation.gap_events, (std::vector<std::uint64_t>{2, 4}));
  // The end event is number 5, outside the range 1 to 4, yet the citation still says that the
  // recording is sealed.
  EXPECT_TRUE(citation.recording_sealed);
  EXPECT_TRUE(citation.replacement_characters);
  EXPECT_TRUE(citation.inferred_boundary);
  EXPECT_EQ(citation.first_sequence, 1u);
  EXPECT_EQ(citation.last_sequence, 4u);
  // Index 3 is event 4, the last in the range, so the offset is 18.
  EXPECT_EQ(citation.end_offset, events.list[3].header.end_offset);
  EXPECT_FALSE(item.redaction);
  EXPECT_GT(counter.bytes_scanned, 0u);
  // The same range read again cites the same digest.
  auto again = read(1, 4);
  EXPECT_EQ(std::get<Citation>(std::get<context::ContextItem>(*again).citation).source_digest,
            citation.source_digest);
}

TEST_F(RecordingSource, ExclusionsAndFailures) {
  Events events;
  // Two events and no end event. The range 1 to 2 still gives an item, so a recording need not be
  // sealed to be read; 1 to 3 asks for an event that does not exist.
  events.output("ab").output("cd");
  write(events);
  struct Case {
    std::uint64_t first, last;
    bool snapshot;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{1, 3, false, "range_unavailable"},
                                         {1, 1, true, "snapshot_required"},
                                         {1, 2, false, "item"}})
    EXPECT_EQ(outcome_of(read(c.first, c.last, c.snapshot)), c.expected) << c.first << c.last;

  session::Binding elsewhere = owner();
  elsewhere.workspace_id = "workspace-2";
  EXPECT_EQ(outcome_of(read(1, 2, false, elsewhere)), "Context source scope mismatch.");
  session::Binding other_session = owner();
  other_session.session_id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(outcome_of(read(1, 2, false, other_session)), "item");

  // Sets the counter to its limit directly, which spares the test from reading that many bytes. It
  // goes back to 0 afterwards, or the reads below would also report scan_budget.
  counter.bytes_scanned = SourceScanCounter::kLimit;
  EXPECT_EQ(outcome_of(read(1, 2)), "scan_budget");
  counter.bytes_scanned = 0;

  Events then_end;
  then_end.output("ab").end();
  write(then_end);
  // Event 2 exists but is the end event, so the range is valid and has nothing to show.
  EXPECT_EQ(outcome_of(read(2, 2)), "no_output");

  std::filesystem::remove_all(recordings);
  EXPECT_EQ(outcome_of(read(1, 1)), "source_unavailable");
  // A directory under the recording's name is told apart from a missing file. The parent was just
  // removed, so the call creates both levels.
  std::filesystem::create_directories(recordings /
                                      (std::string(test_support::kRecordingId) + ".vrec"));
  EXPECT_EQ(outcome_of(read(1, 1)), "Context source type invalid.");
}

TEST_F(RecordingSource, OutputBudget) {
  // 256 output events of 4,096 bytes: exactly 1,048,576 bytes.
  Events exact;
  for (int i = 0; i < 256; ++i) exact.output(std::string(4'096, 'a'));
  write(exact);
  EXPECT_EQ(outcome_of(read(1, 256)), "item");
  // One more byte makes 1,048,577 and the whole range is refused; the text is not cut to fit.
  exact.output("b");
  write(exact);
  EXPECT_EQ(outcome_of(read(1, 257)), "source_memory_budget");
}

// ---- Summaries ---------------------------------------------------------------

context::ContextItem projected_item(std::string text, std::uint64_t first = 1,
                                    std::uint64_t last = 9) {
  // Makes an item without a recording. The default events 1 to 9 are the same as in
  // summary_selection, so the two helpers fit together when called without a range.
  Citation citation;
  citation.recording_id = std::string(test_support::kRecordingId);
  citation.session_id = std::string(test_support::kSessionId);
  citation.first_event = first;
  citation.last_event = last;
  citation.source_digest = std::string(64, 'a');
  citation.inferred_boundary = true;
  context::ContextItem item{citation, SecretString(text), std::nullopt};
  // Adds the redaction record to the item in place. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  EXPECT_EQ(message(context::project_redacted_source(item)), "ok");
  return item;
}

SummarySelection summary_selection(std::uint64_t bytes, std::uint64_t first = 1,
                                   std::uint64_t last = 9) {
  return SummarySelection{std::string(test_support::kRecordingId), first, last, bytes,
                          std::nullopt};
}

TEST(ContextSummary, HeadAndTailOfTenThousandBytes) {
  std::string text;
  // A repeating alphabet makes neighbouring bytes differ, so a cut that is off by one shows in the
  // comparison of the text.
  for (int i = 0; i < 10'000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  auto summary = build_context_summary(projected_item(text), summary_selection(256));
  ASSERT_TRUE(summary) << message(summary);
  const auto& citation = std::get<SummaryCitation>(summary->citation);
  // The marker for 10,000 bytes takes 45 of the 256, which leaves 211: 105 for the head and 106
  // for the tail, starting at 10,000 - 106 = 9,894. Left out are 9,894 - 105 = 9,789 bytes, whose
  // marker is one byte shorter, so the summary has 105 + 44 + 106 = 255 bytes.
  EXPECT_EQ(citation.retained_ranges, (std::vector<ProjectionRange>{{0, 105}, {9'894, 10'000}}));
  EXPECT_EQ(citation.omitted_bytes, 9'789u);
  EXPECT_EQ(context_summary::summary_marker(10'000).size(), 45u);
  EXPECT_EQ(context_summary::summary_marker(9'789).size(), 44u);
  EXPECT_EQ(summary->text.size(), 255u);
  EXPECT_EQ(summary->text.view(),
            text.substr(0, 105) + context_summary::summary_marker(9'789) + text.substr(9'894));
  EXPECT_EQ(citation.source_projection_digest, crypto::sha256_hex(text));
  // The summary carries two digests: the citation's covers the full text it was made from, this
  // one the shortened text.
  EXPECT_EQ(summary->redaction->projection_digest, crypto::sha256_hex(summary->text.view()));
  EXPECT_TRUE(context_summary::verify_context_summary(citation, summary->text.view()));
}

TEST(ContextSummary, WholeProjectionAndCharacterBoundaries) {
  const std::string exact(256, 'x');
  auto whole = build_context_summary(projected_item(exact), summary_selection(256));
  ASSERT_TRUE(whole);
  const auto& kept = std::get<SummaryCitation>(whole->citation);
  // A text of exactly the limit is kept whole, as one range and without a marker, so its digest
  // equals that of the source.
  EXPECT_EQ(kept.retained_ranges, (std::vector<ProjectionRange>{{0, 256}}));
  EXPECT_EQ(kept.omitted_bytes, 0u);
  EXPECT_EQ(crypto::sha256_hex(whole->text.view()), kept.source_projection_digest);

  // "é" (two bytes) across both cut points: the head ends before it, the
  // tail starts after it.
  std::string text(104, 'a');
  // The character takes bytes 104 and 105, so the usual head end of 105 would split it and the
  // head stops at 104.
  text += "\xC3\xA9";
  text.resize(10'000, 'b');
  text[9'893] = '\xC3';  // the tail's candidate start 9,894 falls inside this one
  text[9'894] = '\xA9';
  auto cut = build_context_summary(projected_item(text), summary_selection(256));
  ASSERT_TRUE(cut) << message(cut);
  const auto& ranges = std::get<SummaryCitation>(cut->citation).retained_ranges;
  EXPECT_EQ(ranges[0].end, 104u);
  // Cut points move towards the omitted part, so the summary can only shrink: 104 + 44 + 105 = 253
  // bytes.
  EXPECT_EQ(ranges[1].start, 9'895u);
}

TEST(ContextSummary, VerifierRefusesAlteredSummaries) {
  std::string text(10'000, 'q');
  auto summary = build_context_summary(projected_item(text), summary_selection(256));
  ASSERT_TRUE(summary);
  const auto& good = std::get<SummaryCitation>(summary->citation);
  std::string altered(summary->text.view());
  // The marker fills bytes 105 to 148, so both retained ranges stay intact and the marker alone is
  // wrong.
  altered[110] = 'X';  // inside the marker
  EXPECT_FALSE(context_summary::verify_context_summary(good, altered));
  SummaryCitation short_tail = good;
  // The tail now ends at 9,999 and no longer reaches the end of the source.
  short_tail.retained_ranges[1].end -= 1;
  EXPECT_FALSE(context_summary::verify_context_summary(short_tail, summary->text.view()));
  SummaryCitation one_range = good;
  one_range.retained_ranges.pop_back();
  EXPECT_FALSE(context_summary::verify_context_summary(one_range, summary->text.view()));

  auto whole = build_context_summary(projected_item("short"), summary_selection(256));
  SummaryCitation two_ranges = std::get<SummaryCitation>(whole->citation);
  // These ranges leave out byte 2, while the text is the complete source.
  two_ranges.retained_ranges = {{0, 2}, {3, 5}};
  EXPECT_FALSE(context_summary::verify_context_summary(two_ranges, "short"));

  // 255 is refused even for a text of one byte, while 256 is accepted: the smallest limit applies
  // whatever the length of the text.
  EXPECT_EQ(message(build_context_summary(projected_item("x"), summary_selection(255))),
            "Summary source projection invalid.");
  context::ContextItem unprojected = projected_item("x");
  // The text is unchanged; without the redaction record the item does not count as projected and
  // is refused.
  unprojected.redaction.reset();
  EXPECT_EQ(message(build_context_summary(std::move(unprojected), summary_selection(256))),
            "Summary source projection invalid.");
}

TEST_F(RecordingSource, SummaryOfARecordingAndAMissingPredecessor) {
  Events events;
  // 4,005 bytes in all, well over the limit of 256, so the summary has to leave something out.
  events.output(std::string(4'000, 'z')).output("tail\n");
  write(events);
  const SummaryStores stores{dir.path() / "contexts", recordings, key};
  auto summary = compile_summary_source(owner(), stores, summary_selection(256, 1, 2), counter);
  ASSERT_EQ(outcome_of(summary), "item");
  EXPECT_TRUE(
      std::holds_alternative<SummaryCitation>(std::get<context::ContextItem>(*summary).citation));

  SummarySelection rolling = summary_selection(256, 1, 2);
  // Names a predecessor that the store does not hold. The call reports this instead of going on
  // without it.
  rolling.previous_context_id = std::string(64, '0');
  EXPECT_EQ(outcome_of(compile_summary_source(owner(), stores, rolling, counter)),
            "summary_predecessor_unavailable");
}

}  // namespace context_sources_test
}  // namespace
}  // namespace tessaline::terminal::context_sources
