// Recording the output of real sessions: shells on real pseudo terminals
// print a known number of bytes, the recording is started, paused or
// resumed at known stream positions, and the file is read back through the
// recording queries. The shells turn echo off, so typed input adds nothing
// to the stream.
#include "tests/terminal/recording/session_recording_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace capture_runtime_session_test {

using CaptureRecording = SessionRecordingTest;

// `pre` bytes of "a", a wait for one line, `body`, a wait for another line.
std::string script(std::uint64_t pre, const std::string& body) {
  std::string text = "stty -echo; ";
  if (pre > 0) text += "head -c " + std::to_string(pre) + " /dev/zero | tr '\\0' a; ";
  return text + "read x; " + body + "; read y";
}

constexpr const char* kTenBytes = "printf bbbbbbbbbb";

// The kinds of the events with each run of output events as "output+".
std::string event_outline(const Json& events) {
  std::string out;
  bool in_output = false;
  for (const Json& event : events) {
    const bool output = event["kind"] == "output";
    if (output && in_output) continue;
    in_output = output;
    if (!out.empty()) out += ' ';
    if (output) {
      out += "output+";
    } else {
      out += kinds_of(Json::array({event}));
    }
  }
  return out;
}

struct Scenario {
  const char* name;
  std::uint64_t pre;
  bool pause_resume;
  std::uint64_t quota;
  const char* body;
  std::uint64_t body_bytes;
  const char* outline;
};

TEST_F(CaptureRecording, ScenarioTable) {
  const Scenario scenarios[] = {
      {"start at 0", 0, false, 1'073'741'824, kTenBytes, 10, "output+ snapshot end"},
      {"start at 1000", 1000, false, 1'073'741'824, kTenBytes, 10,
       "gap:before_consent output+ snapshot end"},
      // The first recorded chunk is more than 262,143 bytes past the last
      // snapshot offset (0), so a snapshot follows it at once.
      {"start at 300000", 300'000, false, 1'073'741'824, kTenBytes, 10,
       "gap:before_consent output+ snapshot end"},
      // The pause drops the recording's screen: no snapshot afterwards.
      {"pause and resume without output", 1000, true, 1'073'741'824, kTenBytes, 10,
       "gap:before_consent gap:paused output+ end"},
      {"quota reached mid-stream", 0, false, 65'536, "head -c 300000 /dev/zero | tr '\\0' b",
       300'000, "output+"},
  };
  int row_number = 0;
  for (const Scenario& row : scenarios) {
    SCOPED_TRACE(row.name);
    where_ = std::make_unique<RecordingScope>();
    std::string session_id(tessaline::test_support::kSessionId);
    session_id.back() = static_cast<char>('0' + row_number++);
    session::SessionHandle session = start_script(script(row.pre, row.body), session_id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(wait_accepted(*session, row.pre));
    ASSERT_EQ(diagnostics(*session).accepted_bytes, row.pre);
    ASSERT_EQ(start_recording(*session, row.quota), "ok");
    if (row.pause_resume) {
      ASSERT_EQ(message(session::pause_recording(*session, attachment_)), "ok");
      ASSERT_EQ(message(session::resume_recording(*session, attachment_)), "ok");
      EXPECT_EQ(diagnostics(*session).recording, "recording");
    }
    ASSERT_EQ(type(*session, "x\n"), "ok");
    const bool completes = row.body_bytes == 10;
    if (completes) {
      ASSERT_TRUE(wait_accepted(*session, row.pre + row.body_bytes));
      ASSERT_EQ(type(*session, "y\n"), "ok");
      // The shell's own end: the reader writes the end event.
      ASSERT_TRUE(eventually([&] { return diagnostics(*session).recording == "stopped"; }))
          << diagnostics(*session).recording;
      EXPECT_EQ(diagnostics(*session).error, std::nullopt);
    } else {
      ASSERT_TRUE(eventually([&] { return diagnostics(*session).recording == "failed"; }));
      EXPECT_EQ(diagnostics(*session).error, "capture_failed");
      // Output that could not be recorded is not accepted either.
      EXPECT_LT(diagnostics(*session).accepted_bytes, row.body_bytes);
    }
    const Json recorded = events();
    EXPECT_EQ(event_outline(recorded), row.outline) << recorded.dump();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded[0]["event_index"], 1);
    auto catalog =
        capture_query::list_recording_catalog(where_->directory(), where_->key, where_->scope);
    ASSERT_TRUE(catalog) << message(catalog);
    ASSERT_EQ(catalog->size(), 1u);
    EXPECT_EQ((*catalog)[0]["verification"], completes ? "complete" : "incomplete");
    view_.reset();
    session::shutdown_all_sessions(host_);
  }
}

TEST_F(CaptureRecording, StartAfterThousandBytesBeginsWithTheConsentGap) {
  session::SessionHandle session = start_script(script(1000, kTenBytes));
  ASSERT_TRUE(session);
  ASSERT_TRUE(wait_accepted(*session, 1000));
  const std::uint64_t sequence_at_start = diagnostics(*session).sequence;
  ASSERT_EQ(start_recording(*session), "ok");
  EXPECT_EQ(diagnostics(*session).recording, "armed");
  EXPECT_FALSE(std::filesystem::exists(where_->file_of(kRecordingUuid)));
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, 1010));
  const Json recorded = events();
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["event_index"], 1);
  EXPECT_EQ(recorded[0]["kind"], "gap");
  EXPECT_EQ(recorded[0]["gap_reason"], "before_consent");
  EXPECT_EQ(recorded[0]["sequence"], sequence_at_start);
  EXPECT_EQ(recorded[0]["start_offset"], 0);
  EXPECT_EQ(recorded[0]["end_offset"], 1000);
  EXPECT_EQ(recorded[1]["event_index"], 2);
  EXPECT_EQ(recorded[1]["kind"], "output");
  EXPECT_EQ(recorded[1]["gap_reason"], nullptr);
  EXPECT_EQ(recorded[1]["sequence"], sequence_at_start + 1);
  EXPECT_EQ(recorded[1]["start_offset"], 1000);
  EXPECT_EQ(recorded[1]["end_offset"], 1010);
  EXPECT_EQ(diagnostics(*session).recording, "recording");

  // The end of the shell's output ends the recording with its snapshot,
  // which shows only what was recorded.
  ASSERT_EQ(type(*session, "y\n"), "ok");
  ASSERT_TRUE(eventually([&] { return diagnostics(*session).recording == "stopped"; }));
  const Json all = events();
  ASSERT_EQ(all.size(), 4u) << all.dump();
  EXPECT_EQ(all[2]["kind"], "snapshot");
  EXPECT_EQ(all[3]["kind"], "end");
  auto snapshot = capture_query::read_recording_snapshot(
      where_->file_of(kRecordingUuid), kRecordingUuid, where_->key, where_->scope, 3);
  ASSERT_TRUE(snapshot) << message(snapshot);
  EXPECT_EQ((*snapshot)["basis"], "consented_output_only");
  EXPECT_EQ((*snapshot)["text"], "bbbbbbbbbb");
  EXPECT_EQ((*snapshot)["accepted_bytes"], 1010);
}

TEST_F(CaptureRecording, SnapshotAfterEvery256KiB) {
  session::SessionHandle session = start_script(script(0, "head -c 600000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(session);
  ASSERT_EQ(start_recording(*session), "ok");
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, 600'000));
  const Json recorded = events();
  std::vector<std::uint64_t> snapshot_offsets;
  std::uint64_t last_snapshot = 0;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i]["kind"] != "snapshot") continue;
    const std::uint64_t at = recorded[i]["end_offset"];
    EXPECT_EQ(recorded[i]["start_offset"], at);
    // Right after the output event that first reached 262,144 bytes past
    // the last snapshot.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(recorded[i - 1]["kind"], "output");
    EXPECT_EQ(recorded[i - 1]["end_offset"], at);
    EXPECT_GE(at - last_snapshot, 262'144u);
    EXPECT_LT(recorded[i - 1]["start_offset"].get<std::uint64_t>() - last_snapshot, 262'144u);
    snapshot_offsets.push_back(at);
    last_snapshot = at;
  }
  EXPECT_EQ(snapshot_offsets.size(), 2u) << recorded.dump().substr(0, 2000);
}

TEST_F(CaptureRecording, ResumeOfARecordingThatIsNotPausedChangesNothing) {
  session::SessionHandle session = start_script(script(0, kTenBytes));
  ASSERT_TRUE(session);
  ASSERT_EQ(start_recording(*session), "ok");
  EXPECT_EQ(message(session::resume_recording(*session, attachment_)), "Recording is not paused.");
  session::Diagnostics after = diagnostics(*session);
  EXPECT_EQ(after.recording, "armed");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.state, "running");
  EXPECT_FALSE(session->closed.load());
  // The shell still takes input and its output is still recorded.
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, 10));
  EXPECT_EQ(diagnostics(*session).recording, "recording");
  EXPECT_EQ(message(session::resume_recording(*session, attachment_)), "Recording is not paused.");
  EXPECT_EQ(diagnostics(*session).error, std::nullopt);
  EXPECT_EQ(event_outline(events()), "output+");
}

TEST_F(CaptureRecording, ClosingTheSessionLeavesNoEndEvent) {
  session::SessionHandle session = start_script(script(0, kTenBytes));
  ASSERT_TRUE(session);
  ASSERT_EQ(start_recording(*session), "ok");
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, 10));
  ASSERT_EQ(message(session::close_session(host_, session->binding(),
                                           session->binding().account_generation, attachment_)),
            "ok");
  EXPECT_EQ(event_outline(events()), "output+");
  EXPECT_EQ(diagnostics(*session).recording, "recording");
}

TEST_F(CaptureRecording, StopWritesTheFinalSnapshotAndEndAndRefusesANewStart) {
  session::SessionHandle session = start_script(script(0, kTenBytes));
  ASSERT_TRUE(session);
  ASSERT_EQ(start_recording(*session), "ok");
  ASSERT_EQ(type(*session, "x\n"), "ok");
  ASSERT_TRUE(wait_accepted(*session, 10));
  ASSERT_EQ(message(session::stop_recording(*session, attachment_)), "ok");
  EXPECT_EQ(diagnostics(*session).recording, "stopped");
  EXPECT_EQ(event_outline(events()), "output+ snapshot end");
  EXPECT_EQ(start_recording(*session), "Recording is already active or unavailable.");
  // A stop of a stopped recording changes nothing.
  ASSERT_EQ(message(session::stop_recording(*session, attachment_)), "ok");
  EXPECT_EQ(diagnostics(*session).error, std::nullopt);
  EXPECT_EQ(message(session::pause_recording(*session, "other")), "Stale terminal attachment.");
}

}  // namespace capture_runtime_session_test
}  // namespace
}  // namespace tessaline::terminal::testing
