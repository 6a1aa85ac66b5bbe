/*
 * Writes sealed recordings into a temporary directory and checks the JSON and the messages of the
 * catalog, event page and snapshot queries. One key and one scope serve a whole test, and the
 * fixture names a file apart from the binding inside it, so the two can be made to disagree. The
 * catalog lists a recording it can't accept as an invalid entry, but fails as a whole on a bad
 * directory or too much to scan. The page and snapshot queries refuse with a message instead.
 */
#include "src/terminal/recording/capture_query.h"

#include <gtest/gtest.h>

#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::capture_query {
namespace {
namespace capture_query_test {

using capture_records::GapReason;
using capture_records::RecordKind;
using storage_testing::binding_for;
using storage_testing::message;
using storage_testing::uuid_number;
using test_support::test_header;
using test_support::TestEvent;

// Leaves out the recording id, so one scope covers the many recordings of a workspace.
RecordingKeyScope scope_of(const capture_records::WrapBinding& binding) {
  return {binding.origin, binding.owner_id, binding.tenant_id, binding.workspace_id};
}

struct QueryFixture {
  test_support::TempDir temp;
  SecretBytes key = test_support::test_wrapping_key();
  // Built from temp, which therefore has to be declared first.
  std::filesystem::path dir = temp.path() / "recordings";
  RecordingKeyScope scope = scope_of(test_support::test_binding());

  QueryFixture() { std::filesystem::create_directories(dir); }
  std::filesystem::path file_of(std::string_view id) const {
    return dir / (std::string(id) + ".vrec");
  }
  // `id` only names the file. The events carry their own binding, and nothing here makes the two
  // agree.
  void write(std::string_view id, const std::vector<TestEvent>& events) {
    test_support::write_file(file_of(id), test_support::build_recording(key, events).bytes);
  }
};

// The caller passes a sequence and a byte count that fit the events before the snapshot; the rest
// of the screen is fixed.
std::string snapshot_text(std::uint64_t sequence, std::uint64_t accepted) {
  return R"({"basis":"consented_output_only","image":{"sequence":)" + std::to_string(sequence) +
         R"(,"accepted_bytes":)" + std::to_string(accepted) +
         R"(,"cols":80,"rows":24,"cursor":[0,0],"alternate_screen":false,"ansi":[],"text":"$ "}})";
}

TEST(RecordingCatalog, ListsSortedEntriesAndInvalidOnes) {
  QueryFixture f;
  const auto one = binding_for(uuid_number(1));
  std::vector<TestEvent> events;
  // The byte ranges join up: the gap covers 0 to 9, "abcd" covers 9 to 13 and the end sits at 13.
  // Bytes lost in a gap are not output, so the catalog must report 4 output bytes, not 13.
  events.push_back({test_header(one, 1, 1, RecordKind::gap, 0, 9, GapReason::before_consent), ""});
  events.push_back({test_header(one, 2, 2, RecordKind::output, 9, 13), "abcd"});
  events.push_back({test_header(one, 3, 2, RecordKind::end, 13, 13), ""});
  f.write(uuid_number(1), events);
  // Written after recording 1 but expected before it, and without an end event, which makes it
  // incomplete.
  f.write(uuid_number(0), test_support::output_events(binding_for(uuid_number(0)), {"xy"}, false));
  // Named for another recording than its binding; and another workspace.
  f.write(uuid_number(2), test_support::output_events(binding_for(uuid_number(7)), {"z"}, true));
  auto foreign = binding_for(uuid_number(3));
  foreign.workspace_id = "other";
  f.write(uuid_number(3), test_support::output_events(foreign, {"z"}, true));
  // One name has no recording id and the other has its extension in capitals. Neither may show up,
  // not even as invalid.
  for (const char* skipped : {"notes.vrec", "00000000-0000-4000-8000-000000000009.VREC"})
    test_support::write_file(f.dir / skipped, std::vector<std::uint8_t>{1});
  // This name is not valid UTF-8. It has to be passed over without making the listing fail.
  test_support::write_file(f.dir / "\xff\xfe.vrec", std::vector<std::uint8_t>{1});

  auto catalog = list_recording_catalog(f.dir, f.key, f.scope);
  ASSERT_TRUE(catalog) << message(catalog);
  ASSERT_EQ(catalog->size(), 4u);
  EXPECT_EQ((*catalog)[0]["recording_id"], uuid_number(0));
  EXPECT_EQ((*catalog)[0]["verification"], "incomplete");
  const auto size1 = std::filesystem::file_size(f.file_of(uuid_number(1)));
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ((*catalog)[1].dump(),
            R"({"recording_id":")" + uuid_number(1) + R"(","session_id":")" +
                std::string(test_support::kSessionId) +
                R"(","verification":"complete","events":3,"output_bytes":4,"gaps":1,)"
                R"("snapshots":0,"first_time_ms":)" +
                std::to_string(events[0].header.wall_time_ms) + R"(,"last_time_ms":)" +
                std::to_string(events[2].header.wall_time_ms) + R"(,"file_bytes":)" +
                std::to_string(size1) + "}");
  for (int i : {2, 3}) {
    const Json& entry = (*catalog)[static_cast<std::size_t>(i)];
    // A readable recording has ten members here. An invalid one keeps three, with the file size
    // among them.
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry["verification"], "invalid");
    EXPECT_EQ(entry["file_bytes"], std::filesystem::file_size(f.file_of(uuid_number(i))));
  }
}

TEST(RecordingCatalog, DirectoryAndBudgetFailures) {
  QueryFixture f;
  // A directory that doesn't exist yet is an empty catalog, not an error.
  EXPECT_EQ(list_recording_catalog(f.temp.path() / "absent", f.key, f.scope)->dump(), "[]");
  // The link's target exists and would list well by its real path, so the refusal is for the link
  // itself.
  std::filesystem::create_directory_symlink(f.dir, f.temp.path() / "link");
  EXPECT_EQ(message(list_recording_catalog(f.temp.path() / "link", f.key, f.scope)),
            "Recording directory unavailable.");
  // A directory with a recording's name stops the whole listing, unlike a bad file, which becomes
  // an entry.
  std::filesystem::create_directory(f.file_of(uuid_number(1)));
  EXPECT_EQ(message(list_recording_catalog(f.dir, f.key, f.scope)), "Recording file type invalid.");
  std::filesystem::remove(f.file_of(uuid_number(1)));

  // Empty files are no valid recordings but still count: 256 are listed and one more exceeds the
  // budget.
  for (int i = 0; i < 256; ++i) test_support::write_file(f.file_of(uuid_number(i)), {});
  auto full = list_recording_catalog(f.dir, f.key, f.scope);
  ASSERT_TRUE(full) << message(full);
  EXPECT_EQ(full->size(), 256u);
  test_support::write_file(f.file_of(uuid_number(256)), {});
  EXPECT_EQ(message(list_recording_catalog(f.dir, f.key, f.scope)),
            "Recording catalog exceeds scan budget.");
  // Starts again with a single file, so that only its size can exceed the budget.
  std::filesystem::remove_all(f.dir);
  std::filesystem::create_directory(f.dir);
  test_support::write_file(f.file_of(uuid_number(1)), {});
  // Extends the file to one byte over the limit without writing that much data from the test.
  std::filesystem::resize_file(f.file_of(uuid_number(1)), kRecordingFileLimit + 1);
  EXPECT_EQ(message(list_recording_catalog(f.dir, f.key, f.scope)),
            "Recording catalog exceeds scan budget.");
}

TEST(RecordingEventsPage, PagesThroughFiveEvents) {
  QueryFixture f;
  const auto binding = test_support::test_binding();
  f.write(binding.recording_id, test_support::output_events(binding, {"a", "b", "c", "d"}, true));
  const auto path = f.file_of(binding.recording_id);
  // The cursor is the index of the last event already seen, so 0 starts at event 1.
  auto page = [&](std::uint64_t cursor, std::uint64_t limit) {
    return read_recording_events_page(path, binding.recording_id, f.key, f.scope, cursor, limit);
  };
  const struct {
    std::uint64_t cursor, limit;
    std::vector<std::uint64_t> indexes;
    Json next;
  } cases[] = {
      {0, 2, {1, 2}, 2},
      {4, 2, {5}, nullptr},
      {5, 2, {}, nullptr},
      {9, 2, {}, nullptr},
      {0, 100, {1, 2, 3, 4, 5}, nullptr},
      {3, 1, {4}, 4},
  };
  // With cursor 0 and limit 2 the page holds 1 and 2 and goes on from 2. Cursor 3 with limit 1
  // gives event 4 and goes on from 4, as event 5 is left. Once event 5 is reached there is no next
  // cursor, and a cursor past the end gives an empty page, not an error.
  for (const auto& c : cases) {
    auto result = page(c.cursor, c.limit);
    ASSERT_TRUE(result) << message(result);
    EXPECT_EQ((*result)["recording_id"], binding.recording_id);
    EXPECT_EQ((*result)["verification"], "complete");
    // The total and the verification describe the whole recording, even when the page is empty.
    EXPECT_EQ((*result)["total_events"], 5);
    std::vector<std::uint64_t> indexes;
    for (const Json& header : (*result)["events"]) indexes.push_back(header["event_index"]);
    EXPECT_EQ(indexes, c.indexes) << c.cursor;
    EXPECT_EQ((*result)["next_cursor"], c.next) << c.cursor;
  }
  // Limits from 1 to 100 are accepted; these are the nearest values outside.
  EXPECT_EQ(message(page(0, 0)), "Recording event page limit invalid.");
  EXPECT_EQ(message(page(0, 101)), "Recording event page limit invalid.");
  EXPECT_EQ(message(read_recording_events_page(f.dir / "missing.vrec", binding.recording_id, f.key,
                                               f.scope, 0, 1)),
            "Recording file unavailable.");
  // The file is good in both cases. It is refused because the id asked for, or the tenant in the
  // scope, is not the one it is bound to.
  EXPECT_EQ(message(read_recording_events_page(path, uuid_number(4), f.key, f.scope, 0, 1)),
            "Recording scope mismatch.");
  RecordingKeyScope other = f.scope;
  other.tenant_id = "else";
  EXPECT_EQ(message(read_recording_events_page(path, binding.recording_id, f.key, other, 0, 1)),
            "Recording scope mismatch.");
}

TEST(RecordingEventsPage, Snapshots) {
  QueryFixture f;
  const auto binding = test_support::test_binding();
  std::vector<TestEvent> events;
  events.push_back({test_header(binding, 1, 1, RecordKind::output, 0, 3), "abc"});
  // A snapshot adds no output, so its range is empty, 3 to 3. Its image repeats sequence 1 and the
  // three bytes of "abc".
  events.push_back({test_header(binding, 2, 1, RecordKind::snapshot, 3, 3), snapshot_text(1, 3)});
  f.write(binding.recording_id, events);
  const auto path = f.file_of(binding.recording_id);
  auto snapshot = [&](std::uint64_t index) {
    return read_recording_snapshot(path, binding.recording_id, f.key, f.scope, index);
  };
  auto view = snapshot(2);
  ASSERT_TRUE(view) << message(view);
  // The view leaves out the image's `cursor` and `ansi`. It reads as incomplete because the
  // recording has no end event.
  EXPECT_EQ(view->dump(), R"({"event_index":2,"sequence":1,"accepted_bytes":3,"rows":24,"cols":80,)"
                          R"("alternate_screen":false,"text":"$ ","basis":"consented_output_only",)"
                          R"("recording_id":")" +
                              binding.recording_id + R"(","session_id":")" +
                              std::string(test_support::kSessionId) +
                              R"(","verification":"incomplete"})");
  // Events count from 1, so 0 can't name one. Index 3 is past the two events, and 1 exists but is
  // an output; each case has its own message.
  EXPECT_EQ(message(snapshot(0)), "Snapshot event identity invalid.");
  EXPECT_EQ(message(snapshot(3)), "Recording snapshot unavailable.");
  EXPECT_EQ(message(snapshot(1)), "Selected event is not a snapshot.");
}

}  // namespace capture_query_test
}  // namespace
}  // namespace tessaline::terminal::capture_query
