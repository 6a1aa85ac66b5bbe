// The session recorder on its own: chunks offered as a session's reader
// offers them, the recording read back through the recording queries.
#include <gtest/gtest.h>

#include "tests/terminal/recording/recorder_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace capture_runtime_test {

constexpr std::string_view kOrder = "Recording transport order invalid.";
constexpr std::string_view kIncomplete = "Recording failed and is incomplete.";

TEST_F(Recorder, TransportOrderIsCheckedInEveryStateAndFailsForGood) {
  struct Row {
    const char* name;
    std::uint64_t sequence;  // of the second chunk; the first is 1 at offset 0
    std::uint64_t start;
  };
  const Row rows[] = {{"same sequence", 1, 10},
                      {"lower sequence", 0, 10},
                      {"skipped bytes", 2, 11},
                      {"repeated bytes", 2, 9}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_runtime::SessionRecorder off{identity()};
    const auto bytes = flow::SharedChunk::copy_of(std::vector<std::uint8_t>(10, 'x'));
    ASSERT_TRUE(off.record_output({bytes, 1, 0}));
    EXPECT_EQ(message(off.record_output({bytes, row.sequence, row.start})), kOrder);
    EXPECT_EQ(off.state_text(), "failed");
    EXPECT_EQ(message(off.record_output({bytes, 5, 10})), kIncomplete);
    EXPECT_EQ(message(off.finish()), kIncomplete);
    EXPECT_EQ(message(off.arm(where.file_of(kRecordingUuid), where.key, 1 << 20,
                              std::string(kRecordingUuid), 80, 24)),
              "Recording is already active or unavailable.");
  }
}

TEST_F(Recorder, WithoutARecordingChunksAreOnlyTracked) {
  ASSERT_EQ(offer(100), "ok");
  ASSERT_EQ(offer(50), "ok");
  EXPECT_EQ(recorder.state_text(), "off");
  EXPECT_EQ(recorder.last_sequence(), 2u);
  EXPECT_EQ(recorder.last_end_offset(), 150u);
  EXPECT_FALSE(std::filesystem::exists(where.data.path() / "terminal-recordings"));
  EXPECT_EQ(message(recorder.finish()), "ok");
  EXPECT_EQ(recorder.state_text(), "off");
}

TEST_F(Recorder, ArmRefusalsChangeNothing) {
  struct Row {
    const char* name;
    std::uint64_t quota;
    std::string id;
    std::uint16_t cols;
    std::uint16_t rows;
    const char* sentence;
  };
  const std::string id(kRecordingUuid);
  const Row rows[] = {
      {"quota below", 4095, id, 80, 24, "Recording quota invalid."},
      {"quota above", 10'737'418'241, id, 80, 24, "Recording quota invalid."},
      {"not a uuid", 4096, "recording-1", 80, 24, "Recording identity invalid."},
      {"narrow", 4096, id, 9, 24, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
      {"short", 4096, id, 80, 3, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        message(recorder.arm(where.file_of(id), where.key, row.quota, row.id, row.cols, row.rows)),
        row.sentence);
    EXPECT_EQ(recorder.state_text(), "off");
  }
  // The bounds themselves are taken; braces and upper case are UUID texts.
  EXPECT_EQ(message(recorder.arm(where.file_of(id), where.key, 10'737'418'240,
                                 "{3D0C6B5A-2F4E-4C1D-9B8A-7E6F5D4C3B2A}", 500, 300)),
            "ok");
  EXPECT_EQ(recorder.state_text(), "armed");
  EXPECT_EQ(arm(), "Recording is already active or unavailable.");
}

TEST_F(Recorder, StopOfAnArmedRecordingLeavesNoFileAndAllowsANewStart) {
  ASSERT_EQ(arm(), "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  EXPECT_EQ(recorder.state_text(), "off");
  EXPECT_FALSE(std::filesystem::exists(where.file_of(kRecordingUuid)));
  const std::string second = "0b1c2d3e-4f50-4162-8374-a5b6c7d8e9f0";
  ASSERT_EQ(arm(1'073'741'824, second), "ok");
  ASSERT_EQ(offer(10), "ok");
  EXPECT_EQ(kinds(second), "output");
  EXPECT_EQ(events(second)[0]["recording_id"], second);
}

TEST_F(Recorder, PauseAndResumeRules) {
  EXPECT_EQ(message(recorder.pause()), "Recording cannot be paused.");
  EXPECT_EQ(message(recorder.resume()), "Recording is not paused.");
  ASSERT_EQ(offer(1000), "ok");
  ASSERT_EQ(arm(), "ok");
  ASSERT_EQ(message(recorder.pause()), "ok");
  EXPECT_EQ(recorder.state_text(), "paused");
  EXPECT_EQ(message(recorder.pause()), "Recording cannot be paused.");
  ASSERT_EQ(offer(500), "ok");
  EXPECT_FALSE(std::filesystem::exists(where.file_of(kRecordingUuid)));
  // A resume of an armed recording creates the file with gaps only.
  ASSERT_EQ(message(recorder.resume()), "ok");
  EXPECT_EQ(recorder.state_text(), "recording");
  const Json written = events();
  ASSERT_EQ(kinds_of(written), "gap:before_consent gap:paused");
  EXPECT_EQ(written[0]["end_offset"], 1000);
  EXPECT_EQ(written[1]["start_offset"], 1000);
  EXPECT_EQ(written[1]["end_offset"], 1500);
  EXPECT_EQ(written[1]["sequence"], 2);
  EXPECT_EQ(message(recorder.resume()), "Recording is not paused.");
  // Pause, resume, stop: the end follows at once, no snapshot.
  ASSERT_EQ(message(recorder.pause()), "ok");
  ASSERT_EQ(message(recorder.resume()), "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  EXPECT_EQ(kinds(), "gap:before_consent gap:paused gap:paused end");
  EXPECT_EQ(recorder.state_text(), "stopped");
  EXPECT_EQ(message(recorder.pause()), "Recording cannot be paused.");
  EXPECT_EQ(message(recorder.finish()), "ok");
}

TEST_F(Recorder, StopWhilePausedWritesTheGapsThenTheEnd) {
  ASSERT_EQ(arm(), "ok");
  ASSERT_EQ(offer(100), "ok");
  ASSERT_EQ(message(recorder.pause()), "ok");
  ASSERT_EQ(offer(100), "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  EXPECT_EQ(kinds(), "output gap:paused end");
}

TEST_F(Recorder, SnapshotsFollowEvery262144BytesOfStream) {
  ASSERT_EQ(arm(), "ok");
  ASSERT_EQ(offer_stream(262'140), "ok");
  EXPECT_EQ(kinds().find("snapshot"), std::string::npos);
  ASSERT_EQ(offer(4), "ok");  // reaches 262,144: more than 262,143 past 0
  const Json written = events();
  ASSERT_EQ(written.back()["kind"], "snapshot");
  EXPECT_EQ(written.back()["start_offset"], 262'144);
  EXPECT_EQ(written.back()["end_offset"], 262'144);
  EXPECT_EQ(written[written.size() - 2]["end_offset"], 262'144);
  ASSERT_EQ(offer_stream(262'143), "ok");
  EXPECT_EQ(events().back()["kind"], "output");
  ASSERT_EQ(offer(1), "ok");
  EXPECT_EQ(events().back()["end_offset"], 524'288);
  EXPECT_EQ(events().back()["kind"], "snapshot");
  // A stop right after a snapshot writes no second one.
  ASSERT_EQ(message(recorder.finish()), "ok");
  const Json all = events();
  EXPECT_EQ(all[all.size() - 2]["kind"], "snapshot");
  EXPECT_EQ(all.back()["kind"], "end");
}

TEST_F(Recorder, QuotaReachedKeepsTheEarlierEventsWithoutAnEnd) {
  ASSERT_EQ(arm(16'384), "ok");
  std::string outcome = "ok";
  int accepted = 0;
  while (outcome == "ok" && accepted < 100) {
    outcome = offer(1000);
    if (outcome == "ok") ++accepted;
  }
  EXPECT_EQ(outcome, "Recording file quota reached.");
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(recorder.state_text(), "failed");
  EXPECT_EQ(offer(10), std::string(kIncomplete));
  EXPECT_EQ(message(recorder.finish()), kIncomplete);
  EXPECT_EQ(events().size(), static_cast<std::size_t>(accepted));
}

TEST_F(Recorder, TheSnapshotShowsOnlyRecordedOutput) {
  const std::string before = "secret typed before consent\r\n";
  ASSERT_EQ(
      offer_bytes(std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size())),
      "ok");
  ASSERT_EQ(arm(), "ok");
  const std::string after = "\x1b[1mconsented\x1b[0m";
  ASSERT_EQ(
      offer_bytes(std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size())),
      "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  ASSERT_EQ(kinds(), "gap:before_consent output snapshot end");
  auto snapshot = capture_query::read_recording_snapshot(where.file_of(kRecordingUuid),
                                                         kRecordingUuid, where.key, where.scope, 3);
  ASSERT_TRUE(snapshot) << message(snapshot);
  EXPECT_EQ((*snapshot)["basis"], "consented_output_only");
  EXPECT_EQ((*snapshot)["text"], "consented");
  EXPECT_EQ((*snapshot)["sequence"], 2);
  EXPECT_EQ((*snapshot)["accepted_bytes"], before.size() + after.size());
  EXPECT_EQ((*snapshot)["cols"], 80);
}

TEST_F(Recorder, ResizeReachesTheRecordingScreen) {
  ASSERT_EQ(arm(), "ok");
  recorder.resize(30, 100);
  ASSERT_EQ(offer(5), "ok");
  ASSERT_EQ(message(recorder.finish()), "ok");
  auto snapshot = capture_query::read_recording_snapshot(where.file_of(kRecordingUuid),
                                                         kRecordingUuid, where.key, where.scope, 2);
  ASSERT_TRUE(snapshot) << message(snapshot);
  EXPECT_EQ((*snapshot)["cols"], 100);
  EXPECT_EQ((*snapshot)["rows"], 30);
}

TEST_F(Recorder, ClockBeforeTheEpochFailsTheEvent) {
  class EpochClock final : public Clock {
   public:
    std::chrono::system_clock::time_point wall_now() const override {
      return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
    }
    std::chrono::steady_clock::time_point steady_now() const override {
      return std::chrono::steady_clock::now();
    }
  };
  const EpochClock clock;
  capture_runtime::SessionRecorder stopped_clock{identity(), clock};
  ASSERT_TRUE(capture_store::open_terminal_data_dir(where.directory()));
  ASSERT_TRUE(stopped_clock.arm(where.file_of(kRecordingUuid), where.key, 1 << 20,
                                std::string(kRecordingUuid), 80, 24));
  const auto bytes = flow::SharedChunk::copy_of(std::vector<std::uint8_t>(5, 'x'));
  EXPECT_EQ(message(stopped_clock.record_output({bytes, 1, 0})), "Recording clock unavailable.");
  EXPECT_EQ(stopped_clock.state_text(), "failed");
  EXPECT_FALSE(std::filesystem::exists(where.file_of(kRecordingUuid)));
}

}  // namespace capture_runtime_test
}  // namespace
}  // namespace tessaline::terminal::testing
