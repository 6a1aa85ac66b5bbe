// terminal_capture and terminal_recordings through the dispatch of the
// headless application, on real shells, with the recording key store over
// an in-memory credential store and the application data in a temporary
// directory.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/uuid.h"
#include "src/terminal/recording/capture_query.h"
#include "tests/support/result_message.h"
#include "tests/terminal/session/capture_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace capture_command_test {

namespace fs = std::filesystem;

using ::tessaline::test_support::message;

using TerminalCapture = CaptureCommandTest;
using TerminalRecordings = CaptureCommandTest;

TEST_F(TerminalCapture, StartRecordStopThenListTheCompleteRecording) {
  sign_in();
  const std::string attachment = start_and_attach();
  const auto started = capture(attachment, {{"kind", "start"}, {"consent", true}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value["recording"], "armed");
  const std::string id = started.value["recording_id"].get<std::string>();
  EXPECT_TRUE(uuid::is_uuid(id));

  ASSERT_TRUE(type(attachment, "echo rec\"\"orded\n").ok);
  ASSERT_TRUE(view->wait_for_output("recorded")) << view->output();
  const auto stopped = capture(attachment, {{"kind", "stop"}});
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value, (Json{{"recording", "stopped"}}));

  const auto listed = recordings();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["local_offline"], false);
  ASSERT_EQ(listed.value["recordings"].size(), 1u) << listed.value.dump();
  const Json& entry = listed.value["recordings"][0];
  EXPECT_EQ(entry["recording_id"], id);
  EXPECT_EQ(entry["session_id"], kSession);
  EXPECT_EQ(entry["verification"], "complete");
  EXPECT_GE(entry["output_bytes"].get<std::uint64_t>(), 8u);
}

}  // namespace capture_command_test
}  // namespace
}  // namespace tessaline::terminal::testing

namespace tessaline::terminal::testing {
namespace {
namespace capture_command_test {

TEST_F(TerminalCapture, ChecksComeBeforeConsentInTheirOrder) {
  sign_in();
  const std::string attachment = start_and_attach();
  const Json no_consent = {{"kind", "start"}, {"consent", false}};
  EXPECT_EQ(call("terminal_capture",
                 {{"reference", reference()}, {"attachmentId", attachment}, {"action", no_consent}},
                 "other")
                .value,
            "Terminal control requires the main window.");
  EXPECT_EQ(capture("stale", no_consent).value, "Stale terminal attachment.");
  EXPECT_EQ(capture(attachment, no_consent).value, "Explicit recording consent is required.");
  EXPECT_EQ(capture(attachment, {{"kind", "start"}}).value,
            "invalid args `action` for command `terminal_capture`: missing field `consent`");
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_EQ(capture(attachment, {{"kind", "start"}, {"consent", true}}).value,
            "Workspace is read-only for local recording.");
  change_records([](Json& w, Json&, Json&) { w["role"] = "requester"; });
  data_available = false;
  EXPECT_EQ(capture(attachment, {{"kind", "start"}, {"consent", true}}).value,
            "Recording app data unavailable.");
  EXPECT_EQ(capture(attachment, {{"kind", "pause"}}).value, "Recording cannot be paused.");
  EXPECT_FALSE(fs::exists(recordings_root()));
}

TEST_F(TerminalCapture, OperationsAnswerTheStateAfterThem) {
  sign_in();
  const std::string attachment = start_and_attach();
  const Json start = {{"kind", "start"}, {"consent", true}};
  const auto first = capture(attachment, start);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(capture(attachment, start).value, "Recording is already active or unavailable.");
  // Stopping an armed recording without output answers "off" and leaves
  // no file; a new start gets a new id.
  EXPECT_EQ(capture(attachment, {{"kind", "stop"}}).value, (Json{{"recording", "off"}}));
  const auto second = capture(attachment, start);
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_NE(second.value["recording_id"], first.value["recording_id"]);
  EXPECT_EQ(capture(attachment, {{"kind", "pause"}}).value, (Json{{"recording", "paused"}}));
  // The prompt came before the start: the resume writes the consent gap
  // and the pause gap, which creates the file.
  EXPECT_EQ(capture(attachment, {{"kind", "resume"}}).value, (Json{{"recording", "recording"}}));
  EXPECT_EQ(capture(attachment, {{"kind", "stop"}}).value, (Json{{"recording", "stopped"}}));
  EXPECT_EQ(capture(attachment, {{"kind", "stop"}}).value, (Json{{"recording", "stopped"}}));
  EXPECT_EQ(capture(attachment, start).value, "Recording is already active or unavailable.");
  const auto listed = recordings();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value["recordings"].size(), 1u);
  EXPECT_EQ(listed.value["recordings"][0]["recording_id"], second.value["recording_id"]);
  EXPECT_EQ(listed.value["recordings"][0]["gaps"], 2);
}

TEST_F(TerminalCapture, ResumeOfARecordingThatIsNotPausedKeepsTheSession) {
  sign_in();
  const std::string attachment = start_and_attach();
  ASSERT_TRUE(capture(attachment, {{"kind", "start"}, {"consent", true}}).ok);
  EXPECT_EQ(capture(attachment, {{"kind", "resume"}}).value, "Recording is not paused.");
  // The shell lives on, still takes input and is still recorded.
  ASSERT_TRUE(type(attachment, "echo al\"\"ive\n").ok);
  ASSERT_TRUE(view->wait_for_output("alive")) << view->output();
  const auto inspect = call("terminal_control", {{"reference", reference()},
                                                 {"attachmentId", attachment},
                                                 {"control", {{"kind", "inspect"}}}});
  ASSERT_TRUE(inspect.ok) << inspect.value.dump();
  EXPECT_EQ(inspect.value["diagnostics"]["error"], nullptr);
  EXPECT_EQ(inspect.value["diagnostics"]["state"], "running");
  EXPECT_EQ(inspect.value["diagnostics"]["recording"], "recording");
  EXPECT_EQ(capture(attachment, {{"kind", "stop"}}).value, (Json{{"recording", "stopped"}}));
}

TEST_F(TerminalRecordings, NoDirectoryListsNothingAndCreatesNothing) {
  sign_in();
  EXPECT_EQ(call("terminal_recordings", {{"reference", reference()}}, "other").value,
            "Terminal control requires the main window.");
  const auto listed = recordings();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value, (Json{{"recordings", Json::array()}, {"local_offline", false}}));
  EXPECT_FALSE(fs::exists(recordings_root()));
  EXPECT_FALSE(fs::exists(data.path() / "terminal-keys"));
}

TEST_F(TerminalRecordings, OfflineListingUsesTheRememberedBinding) {
  sign_in();
  const std::string attachment = start_and_attach();
  const auto started = capture(attachment, {{"kind", "start"}, {"consent", true}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(type(attachment, "echo of\"\"fline\n").ok);
  ASSERT_TRUE(view->wait_for_output("offline"));
  ASSERT_TRUE(capture(attachment, {{"kind", "stop"}}).ok);
  peer.stop();
  const auto listed = recordings();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["local_offline"], true);
  ASSERT_EQ(listed.value["recordings"].size(), 1u);
  EXPECT_EQ(listed.value["recordings"][0]["recording_id"], started.value["recording_id"]);
  EXPECT_EQ(listed.value["recordings"][0]["verification"], "complete");
}

TEST_F(TerminalRecordings, AnAccountChangeWhileListingIsRefused) {
  const session::Binding binding{kOrigin, kTenant, kWorkspace, "user-1", kDevice, kSession, 4};
  const auto moved_on = [] { return std::uint64_t{5}; };
  EXPECT_EQ(message(capture_command::recordings_list_task(
                binding, data.path(), false, "com.varexworks.desktop", moved_on, keys)),
            "Terminal account session changed.");
  const auto same = [] { return std::uint64_t{4}; };
  auto listed = capture_command::recordings_list_task(binding, data.path(), true,
                                                      "com.varexworks.desktop", same, keys);
  ASSERT_TRUE(listed) << message(listed);
  EXPECT_EQ((*listed)["local_offline"], true);
  // A directory without a key: the listing never creates one.
  ASSERT_TRUE(capture_store::open_terminal_data_dir(
      recordings_root() /
      *capture_store::digest_recording_key_scope({kOrigin, "user-1", kTenant, kWorkspace})));
  EXPECT_EQ(message(capture_command::recordings_list_task(binding, data.path(), false,
                                                          "com.varexworks.desktop", same, keys)),
            "Recording key missing; restore the OS credential store.");
}

using DataDirectoryModes = CaptureCommandTest;

// The first recording on a machine without the application-data directory
// makes every directory on the way private, whatever the umask.
TEST_F(DataDirectoryModes, AfterAFirstRecording) {
  const fs::path fresh = data.path() / "fresh" / "com.varexworks.desktop";
  capture_services.data_directory = [fresh](std::string_view) -> Result<fs::path> { return fresh; };
  sign_in();
  const std::string attachment = start_and_attach();
  const mode_t previous = ::umask(022);
  const auto started = capture(attachment, {{"kind", "start"}, {"consent", true}});
  ASSERT_TRUE(type(attachment, "echo pri\"\"vate\n").ok);
  const bool seen = view->wait_for_output("private");
  ::umask(previous);
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(seen) << view->output();
  ASSERT_TRUE(capture(attachment, {{"kind", "stop"}}).ok);
  const fs::path recordings = fresh / "terminal-recordings";
  ASSERT_EQ(std::distance(fs::directory_iterator(recordings), fs::directory_iterator()), 1);
  const fs::path scope_dir = fs::directory_iterator(recordings)->path();
  for (const fs::path& made :
       {data.path() / "fresh", fresh, fresh / "terminal-keys", recordings, scope_dir}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

}  // namespace capture_command_test
}  // namespace
}  // namespace tessaline::terminal::testing
