/*
 * Feeds planned runs of output, gap and snapshot events to a streaming search and compares its
 * hits with values worked by hand or with a plain search over the same bytes. A plan becomes
 * headers with sequences and offsets, the query and scan budget are checked when the search state
 * is made, and the events are then fed in order to that one state, which collects hits, bytes
 * searched and the truncation flags. The last test runs the search over a recording file on disk
 * and checks the whole JSON answer.
 */
#include "src/terminal/recording/capture_search.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::capture_search {
namespace {
namespace capture_search_test {

using capture_records::GapReason;
using capture_records::RecordHeader;
using capture_records::RecordKind;
using storage_testing::bytes_of;
using storage_testing::message;
using test_support::test_header;
using test_support::TestEvent;

// Event plans: kind and content, sequences and offsets filled in as a
// recorder would (offsets advance over output and gaps).
struct Planned {
  RecordKind kind;
  std::string content;
};

// Sequence and offset are running totals, so a snapshot repeats the sequence of the event before
// it and covers no offsets. Output "xxhel", a gap, then output "lo!" gives sequences 1, 2, 3 and
// offsets 0-5, 5-8, 8-11.
std::vector<TestEvent> materialise(const std::vector<Planned>& plan) {
  const auto binding = test_support::test_binding();
  std::vector<TestEvent> events;
  std::uint64_t offset = 0;
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& p = plan[i];
    std::uint64_t end = offset;
    if (p.kind == RecordKind::output) {
      end = offset + p.content.size();
      sequence += 1;
    } else if (p.kind == RecordKind::gap) {
      // A gap spans three offsets without carrying bytes, so the output after it does not continue
      // where the output before it ended.
      end = offset + 3;
      sequence += 1;
    }
    auto header = test_header(
        binding, i + 1, sequence, p.kind, offset, end,
        p.kind == RecordKind::gap ? std::optional<GapReason>(GapReason::paused) : std::nullopt);
    events.push_back({header, p.kind == RecordKind::output ? p.content : std::string()});
    offset = end;
  }
  return events;
}

// A refused query or a refused event ends the feed and comes back as the failed result, so callers
// can check one value for both.
Result<SearchState> feed_all(std::string_view query, const std::vector<TestEvent>& events,
                             std::uint64_t budget = kSearchScanBudget) {
  SearchState state = TRY(new_search_state(bytes_of(query), budget));
  for (const TestEvent& e : events) TRY(feed_search_event(state, e.header, bytes_of(e.payload)));
  return state;
}

// The obvious search: every start position of every gap-free stretch.
std::vector<SearchHit> naive_hits(std::string_view query, const std::vector<TestEvent>& events) {
  // Each byte remembers its own event and offset, so a match across two events can name both of
  // them.
  struct Byte {
    char value;
    std::uint64_t sequence;
    std::uint64_t offset;
  };
  std::vector<SearchHit> hits;
  std::vector<Byte> stretch;
  // Tests each start and then empties the stretch. Adding the query length on the left of the
  // bound, rather than subtracting it on the right, keeps a stretch shorter than the query from
  // wrapping the unsigned size.
  auto search = [&] {
    for (std::size_t start = 0; start + query.size() <= stretch.size(); ++start) {
      bool equal = true;
      for (std::size_t j = 0; j < query.size() && equal; ++j)
        equal = stretch[start + j].value == query[j];
      if (!equal) continue;
      // End offsets are exclusive, hence one past the last matched byte.
      const Byte& last = stretch[start + query.size() - 1];
      hits.push_back(
          {stretch[start].sequence, last.sequence, stretch[start].offset, last.offset + 1});
    }
    stretch.clear();
  };
  for (const TestEvent& e : events) {
    // A gap closes the stretch. Other events without output, such as snapshots, are skipped
    // without closing it, so a match may run across them.
    if (e.header.kind == RecordKind::gap) search();
    if (e.header.kind != RecordKind::output) continue;
    for (std::size_t k = 0; k < e.payload.size(); ++k)
      stretch.push_back({e.payload[k], e.header.sequence, e.header.start_offset + k});
  }
  // No gap follows the last stretch, so it is searched here.
  search();
  return hits;
}

TEST(RecordingSearch, QueryRules) {
  EXPECT_EQ(message(new_search_state({}, 10)), "Recording search query invalid.");
  EXPECT_EQ(message(new_search_state(bytes_of(std::string(257, 'a')), 10)),
            "Recording search query invalid.");
  // The explicit length 3 keeps the zero byte and the "b" in the string; without it the literal
  // would end after "a", which is a valid query.
  EXPECT_EQ(message(new_search_state(bytes_of(std::string("a\0b", 3)), 10)),
            "Recording search query invalid.");
  EXPECT_EQ(message(new_search_state(bytes_of("a"), 0)), "Recording search query invalid.");
  // 256 bytes is the longest query accepted, one less than the refused one above.
  EXPECT_TRUE(new_search_state(bytes_of(std::string(256, 'a')), 10));
}

TEST(RecordingSearch, OverlapsBoundariesGapsAndSnapshots) {
  // Matches may overlap: "aa" is found in "aaaa" at offsets 0, 1 and 2.
  auto state = feed_all("aa", materialise({{RecordKind::output, "aaaa"}}));
  ASSERT_TRUE(state);
  EXPECT_EQ(write_search_hits(state->hits()).dump(),
            R"([{"start_sequence":1,"end_sequence":1,"start_offset":0,"end_offset":2},)"
            R"({"start_sequence":1,"end_sequence":1,"start_offset":1,"end_offset":3},)"
            R"({"start_sequence":1,"end_sequence":1,"start_offset":2,"end_offset":4}])");

  auto split =
      feed_all("hello", materialise({{RecordKind::output, "xxhel"}, {RecordKind::output, "lo!"}}));
  ASSERT_EQ(split->hits().size(), 1u);
  // The match starts at offset 2 of the first event and takes two bytes of the second, which
  // starts at 5, so it ends at 7.
  EXPECT_EQ(split->hits()[0], (SearchHit{1, 2, 2, 7}));

  auto gap = feed_all("hello", materialise({{RecordKind::output, "xxhel"},
                                            {RecordKind::gap, ""},
                                            {RecordKind::output, "lo!"}}));
  EXPECT_TRUE(gap->hits().empty());
  auto snapshot = feed_all("hello", materialise({{RecordKind::output, "xxhel"},
                                                 {RecordKind::snapshot, ""},
                                                 {RecordKind::output, "lo!"}}));
  EXPECT_EQ(snapshot->hits().size(), 1u);
  EXPECT_EQ(write_search_hits({}).dump(), "[]");
}

TEST(RecordingSearch, HitAndBudgetLimits) {
  std::string text;
  for (int i = 0; i < 101; ++i) text += "ab";
  auto many = feed_all("ab", materialise({{RecordKind::output, text}}));
  EXPECT_EQ(many->hits().size(), 100u);
  EXPECT_TRUE(many->more_matches());
  // Dropping one pair leaves exactly 100 matches. The flag tells that a match was left out, not
  // that the limit was reached.
  auto hundred = feed_all("ab", materialise({{RecordKind::output, text.substr(2)}}));
  EXPECT_EQ(hundred->hits().size(), 100u);
  EXPECT_FALSE(hundred->more_matches());

  // Eight bytes in all, with the single "ab" ending on the eighth. A budget of 8 reads everything
  // and is not truncated; a budget of 7 stops one byte short and loses the match.
  const auto events = materialise({{RecordKind::output, "aaaa"}, {RecordKind::output, "aaab"}});
  auto exact = feed_all("ab", events, 8);
  EXPECT_EQ(exact->searched_bytes(), 8u);
  EXPECT_FALSE(exact->truncated());
  EXPECT_EQ(exact->hits().size(), 1u);
  auto short_budget = feed_all("ab", events, 7);
  EXPECT_EQ(short_budget->searched_bytes(), 7u);
  EXPECT_TRUE(short_budget->truncated());
  EXPECT_TRUE(short_budget->hits().empty());
}

TEST(RecordingSearch, OffsetOverflow) {
  const auto binding = test_support::test_binding();
  RecordHeader header = test_header(binding, 1, 1, RecordKind::output, UINT64_MAX - 1, UINT64_MAX);
  auto state = new_search_state(bytes_of("a"), 10);
  EXPECT_TRUE(feed_search_event(*state, header, bytes_of("a")));
  // A second byte after this start would lie beyond the 64-bit range, so the event is refused
  // instead of giving offsets that wrap round.
  header.start_offset = UINT64_MAX;
  EXPECT_EQ(message(feed_search_event(*state, header, bytes_of("ab"))),
            "Recording search offset invalid.");
}

TEST(RecordingSearch, MatchesABruteForceOracle) {
  // The fixed seed makes a failing round repeatable, and plain remainders are used because the
  // library's distributions may differ between platforms.
  std::mt19937_64 random(20261215);
  for (int round = 0; round < 400; ++round) {
    std::vector<Planned> plan;
    const int events = 1 + static_cast<int>(random() % 12);
    for (int e = 0; e < events; ++e) {
      const auto roll = random() % 10;
      if (roll == 0) {
        plan.push_back({RecordKind::gap, ""});
      } else if (roll == 1) {
        plan.push_back({RecordKind::snapshot, ""});
      } else {
        // Output holds 0 to 8 bytes and a query 1 to 4, so empty events and matches over several
        // events both occur.
        std::string content(random() % 9, 'a');
        // Odd rounds draw from "ab" alone for many matches; even rounds add "c", which no query
        // contains.
        for (char& c : content) c = "abc"[random() % (round % 2 ? 2 : 3)];
        plan.push_back({RecordKind::output, content});
      }
    }
    std::string query(1 + random() % 4, 'a');
    for (char& c : query) c = "ab"[random() % 2];
    const auto materialised = materialise(plan);
    auto state = feed_all(query, materialised);
    ASSERT_TRUE(state) << message(state);
    std::vector<SearchHit> expected = naive_hits(query, materialised);
    // The plain search has no limit, so its list is cut to the same length before comparing.
    const bool more = expected.size() > kMaxHits;
    if (more) expected.resize(kMaxHits);
    ASSERT_EQ(state->hits(), expected) << "round " << round << " query " << query;
    EXPECT_EQ(state->more_matches(), more);
  }
}

TEST(RecordingSearch, SearchesARecordingFile) {
  test_support::TempDir temp;
  const SecretBytes key = test_support::test_wrapping_key();
  const auto binding = test_support::test_binding();
  const auto path = temp.path() / "r.vrec";
  // The first output has 9 bytes and the second 12, which makes the 21 searched bytes. "he" starts
  // at 7 and "llo" ends at 12; the second "hello" starts at 9 + 5 = 14.
  auto events = materialise({{RecordKind::output, "$ echo he"},
                             {RecordKind::output, "llo\r\nhello\r\n"},
                             {RecordKind::end, ""}});
  test_support::write_file(path, test_support::build_recording(key, events).bytes);
  const capture_store::RecordingKeyScope scope{binding.origin, binding.owner_id, binding.tenant_id,
                                               binding.workspace_id};
  auto result = search_recording(path, binding.recording_id, key, scope, bytes_of("hello"));
  ASSERT_TRUE(result) << message(result);
  EXPECT_EQ(result->dump(),
            R"({"recording_id":")" + binding.recording_id + R"(","session_id":")" +
                std::string(test_support::kSessionId) +
                R"(","verification":"complete","searched_bytes":21,"truncated":false,)"
                R"("more_matches":false,"hits":[)"
                R"({"start_sequence":1,"end_sequence":2,"start_offset":7,"end_offset":12},)"
                R"({"start_sequence":2,"end_sequence":2,"start_offset":14,"end_offset":19}]})");
  EXPECT_EQ(message(search_recording(path, "other", key, scope, bytes_of("hello"))),
            "Recording scope mismatch.");
  // The path has no file, yet the empty query is what gets reported: the query is checked before
  // the file is opened.
  EXPECT_EQ(
      message(search_recording(temp.path() / "none.vrec", binding.recording_id, key, scope, {})),
      "Recording search query invalid.");
}

}  // namespace capture_search_test
}  // namespace
}  // namespace tessaline::terminal::capture_search
