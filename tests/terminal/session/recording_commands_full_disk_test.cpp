// A recording on a full file system, through the dispatch of the headless
// application on a real shell: the file layer's seam fails one frame write
// part-way with ENOSPC. The capture failure is reported, the events written
// before stay listed, paged and searchable, and the program goes on serving
// a new session.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "src/terminal/session/recording_commands.h"
#include "tests/support/file_faults.h"
#include "tests/terminal/session/capture_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace recording_commands_full_disk_test {

namespace fs = std::filesystem;
using platform::file_io::FileOp;

class RecordingFullDisk : public CaptureCommandTest {
 public:
  void SetUp() override {
    CaptureCommandTest::SetUp();
    capture_services.files = &faults.io();
    reading.load_identity = services.load_identity;
    reading.keys = &keys;
    reading.data_directory = [this](std::string_view) -> Result<fs::path> { return data.path(); };
    command_services.recording = &reading;
    rebuild_table();
  }

  Json diagnostics(const std::string& attachment) {
    const auto inspect = call("terminal_control", {{"reference", reference()},
                                                   {"attachmentId", attachment},
                                                   {"control", {{"kind", "inspect"}}}});
    EXPECT_TRUE(inspect.ok) << inspect.value.dump();
    return inspect.value["diagnostics"];
  }
  Json value_of(const tessaline::test_support::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }

  // The shell's prompt ("$ ", or "# " for root) after the last `text`.
  bool wait_for_prompt_after(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = view->output();
      const std::size_t at = out.rfind(text);
      if (at != std::string::npos && (out.ends_with("$ ") || out.ends_with("# ")) &&
          out.size() >= at + text.size() + 2)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  tessaline::test_support::FileFaults faults;
  recording_commands::Services reading;  // the reading commands, on the file system as it is
};

TEST_F(RecordingFullDisk, AFrameCutPartWayKeepsEverythingRecordedBefore) {
  sign_in();
  const std::string attachment = start_and_attach();
  const Json started = value_of(capture(attachment, {{"kind", "start"}, {"consent", true}}));
  const std::string id = started["recording_id"].get<std::string>();
  ASSERT_TRUE(type(attachment, "echo fir\"\"st-line\n").ok);
  ASSERT_TRUE(view->wait_for_output("first-line")) << view->output();
  // The prompt after it may come in a later read, and its frame must be in
  // the file before the fault is set, or the fault cuts the prompt instead.
  ASSERT_TRUE(wait_for_prompt_after("first-line")) << view->output();
  // Output is recorded before it is shown, so everything seen so far is in
  // the file. The next frame (one write: its length, then its payload) stops
  // after 40 bytes of its payload: the disk is full.
  faults.fail_at({FileOp::write, id + ".vrec", 1}, ENOSPC, 4 + 40);
  ASSERT_TRUE(type(attachment, "echo sec\"\"ond-line\n").ok);
  Json state;
  for (int attempt = 0; attempt < 500; ++attempt) {
    state = diagnostics(attachment);
    if (state["error"] == "capture_failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state["error"], "capture_failed") << state.dump();
  EXPECT_EQ(state["recording"], "failed") << state.dump();
  EXPECT_EQ(view->output().find("second-line"), std::string::npos);
  // Nothing else in the file was touched: one cut, right after the failed write.
  EXPECT_EQ(faults.log_of({FileOp::truncate}).size(), 1u);
  faults.clear();

  const Json listed = value_of(recordings());
  ASSERT_EQ(listed["recordings"].size(), 1u) << listed.dump();
  const Json& entry = listed["recordings"][0];
  EXPECT_EQ(entry["recording_id"], id);
  EXPECT_EQ(entry["verification"], "incomplete");
  EXPECT_GE(entry["output_bytes"].get<std::uint64_t>(), 10u);

  // Paged one event at a time, all the way to the last complete frame.
  std::uint64_t pages = 0;
  Json page;
  Json after = 0;
  do {
    page = value_of(call("terminal_recording_events", {{"reference", reference()},
                                                       {"recordingId", id},
                                                       {"afterEventIndex", after},
                                                       {"limit", 1}}));
    EXPECT_EQ(page["verification"], "incomplete") << page.dump();
    ASSERT_EQ(page["events"].size(), 1u) << page.dump();
    after = page["next_cursor"];
    ++pages;
  } while (!after.is_null() && pages < 10'000);
  EXPECT_EQ(page["total_events"], pages);
  EXPECT_GE(pages, 2u);

  const Json found =
      value_of(call("terminal_recording_search",
                    {{"reference", reference()}, {"recordingId", id}, {"query", "first-line"}}));
  EXPECT_EQ(found["verification"], "incomplete") << found.dump();
  EXPECT_GE(found["hits"].size(), 1u) << found.dump();
  const Json missing =
      value_of(call("terminal_recording_search",
                    {{"reference", reference()}, {"recordingId", id}, {"query", "second-line"}}));
  EXPECT_TRUE(missing["hits"].empty()) << missing.dump();

  // The program serves a new session as before.
  ViewChannel second(app->app());
  const Json next = reference(session_uuid(1));
  ASSERT_TRUE(
      call("terminal_start", {{"reference", next}, {"size", {{"cols", 80}, {"rows", 24}}}}).ok);
  const auto attached =
      call("terminal_attach",
           {{"reference", next}, {"readOnly", false}, {"output", second.reference()}});
  ASSERT_TRUE(attached.ok) << attached.value.dump();
  const std::string typed = "echo still-ser\"\"ving\n";
  ASSERT_TRUE(call("terminal_control",
                   {{"reference", next},
                    {"attachmentId", attached.value["id"]},
                    {"control",
                     {{"kind", "write"}, {"bytes", std::vector<int>(typed.begin(), typed.end())}}}})
                  .ok);
  EXPECT_TRUE(second.wait_for_output("still-serving")) << second.output();
}

}  // namespace recording_commands_full_disk_test
}  // namespace
}  // namespace tessaline::terminal::testing
