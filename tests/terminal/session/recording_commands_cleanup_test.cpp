// A retention clean-up while a session records, through the dispatch of the
// headless application on a real shell: the clean-up's clock puts three
// complete recordings past their retention, and its file layer slows the
// read of each one, so that together they take longer than the writer of the
// running capture waits for the storage lock. The capture must come through
// whole and the shell go on.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_writer.h"
#include "src/terminal/session/recording_commands.h"
#include "tests/support/result_message.h"
#include "tests/support/text_bytes.h"
#include "tests/terminal/session/capture_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace recording_commands_cleanup_test {

namespace fs = std::filesystem;
using platform::file_io::FileOp;
using ::tessaline::test_support::message;

constexpr std::uint64_t kCreatedMs = 1'700'000'000'000;
constexpr std::uint64_t kDayMs = 86'400'000;
// Three of these are longer than the writer's 3-second wait for the lock.
constexpr auto kSlowRead = std::chrono::milliseconds(1'500);

// A wall clock that always reads `at`; the steady clock is the real one.
class FixedWallClock final : public Clock {
 public:
  explicit FixedWallClock(std::uint64_t ms)
      : at_(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

// The file layer whose first open of each named file takes kSlowRead: what a
// gigabyte's decryption takes, without a gigabyte.
class SlowFirstReads {
 public:
  void slow(std::string name) {
    std::lock_guard hold(state_->mutex);
    state_->pending.insert(std::move(name));
  }
  const platform::file_io::FileIo& io() const { return io_; }

 private:
  struct State {
    std::mutex mutex;  // guards pending; a leaf lock
    std::set<std::string> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::file_io::FileIo io_{[state = state_](const platform::file_io::FileStep& step) {
    if (step.op != FileOp::open_read || step.path == nullptr) return platform::file_io::Fault{};
    bool slow = false;
    {
      std::lock_guard hold(state->mutex);
      slow = state->pending.erase(step.path->filename().string()) > 0;
    }
    if (slow) std::this_thread::sleep_for(kSlowRead);
    return platform::file_io::Fault{};
  }};
};

class CleanupDuringCapture : public CaptureCommandTest {
 public:
  void SetUp() override {
    CaptureCommandTest::SetUp();
    storage.load_identity = services.load_identity;
    storage.keys = &keys;
    storage.data_directory = [this](std::string_view) -> Result<fs::path> { return data.path(); };
    storage.files = &slow_reads.io();
    storage.clock = &clock;
    command_services.recording = &storage;
    rebuild_table();
  }

  Json value_of(const tessaline::test_support::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  Json diagnostics(const std::string& attachment) {
    return value_of(call("terminal_control", {{"reference", reference()},
                                              {"attachmentId", attachment},
                                              {"control", {{"kind", "inspect"}}}}))["diagnostics"];
  }
  std::size_t count_of(const std::string& text) {
    const std::string out = view->output();
    std::size_t count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++count;
    return count;
  }

  // A complete recording of this workspace through the product's writer,
  // so that it is registered in the storage index as a capture registers
  // one, created at kCreatedMs.
  void record_complete(const fs::path& path, const capture_records::WrapBinding& binding,
                       const SecretBytes& wrapping) {
    auto events = tessaline::test_support::output_events(binding, {"old output"}, true);
    for (std::size_t i = 0; i < events.size(); ++i) events[i].header.wall_time_ms = kCreatedMs + i;
    auto writer = capture_writer::create_recording_file(
        path, wrapping, events[0].header, tessaline::test_support::bytes_of(events[0].payload),
        capture_writer::kDefaultFileQuota, random);
    ASSERT_TRUE(writer) << message(writer);
    for (std::size_t i = 1; i < events.size(); ++i) {
      auto appended = capture_writer::append_recording_event(
          *writer, events[i].header, tessaline::test_support::bytes_of(events[i].payload));
      ASSERT_TRUE(appended) << message(appended);
    }
  }

  // The clean-up judges retention at 31 days after kCreatedMs; the live
  // recording, created now, lies in that clock's future.
  FixedWallClock clock{kCreatedMs + 31 * kDayMs};
  SlowFirstReads slow_reads;
  tessaline::test_support::CountingRandom random{5};
  recording_commands::Services storage;
};

TEST_F(CleanupDuringCapture, ARecordingRunsThroughACleanupOfThreeSlowCandidates) {
  sign_in();
  const std::string attachment = start_and_attach();
  const std::string id =
      value_of(capture(attachment, {{"kind", "start"}, {"consent", true}}))["recording_id"];
  // Output all through the clean-up, so the writer asks for the lock the
  // whole time; each tick is an event made durable on its own, so ticks
  // come no faster than a loaded disk flushes them, or the output after the
  // loop would wait behind a backlog of ticks.
  ASSERT_TRUE(type(attachment, "while :; do echo ti\"\"ck; sleep 0.2; done\n").ok);
  ASSERT_TRUE(view->wait_for_output("tick")) << view->output();

  // The live recording's file names the workspace directory, its binding
  // and so the key scope of the three old recordings.
  std::optional<fs::path> live;
  for (const auto& entry : fs::recursive_directory_iterator(recordings_root()))
    if (entry.path().filename() == id + ".vrec") live = entry.path();
  ASSERT_TRUE(live);
  const auto head = capture_file::open_recording_file(*live, capture_file::kScanSizeBound);
  ASSERT_TRUE(head) << message(head);
  const capture_records::WrapBinding& bound = head->binding;
  const capture_store::RecordingKeyScope scope{bound.origin, bound.owner_id, bound.tenant_id,
                                               bound.workspace_id};
  auto wrapping = keys.open(kApp, scope, data.path() / "terminal-keys", false);
  ASSERT_TRUE(wrapping) << message(wrapping);
  std::vector<fs::path> old;
  for (const char* old_id :
       {"0a1b2c3d-4e5f-4061-9273-000000000001", "0a1b2c3d-4e5f-4061-9273-000000000002",
        "0a1b2c3d-4e5f-4061-9273-000000000003"}) {
    capture_records::WrapBinding binding = bound;
    binding.recording_id = old_id;
    old.push_back(live->parent_path() / (std::string(old_id) + ".vrec"));
    record_complete(old.back(), binding, *wrapping);
    slow_reads.slow(old.back().filename().string());
  }

  const std::size_t ticks_before = count_of("tick");
  const Json cleaned =
      value_of(call("terminal_recording_storage",
                    {{"reference", reference()}, {"action", {{"kind", "cleanup"}}}}));
  EXPECT_EQ(cleaned["outcome"], (Json{{"removed", 3}, {"preserved", 1}})) << cleaned.dump();
  for (const fs::path& path : old) EXPECT_FALSE(fs::exists(path)) << path;

  // The capture never failed, and went on taking output all the while.
  Json during = diagnostics(attachment);
  EXPECT_EQ(during["recording"], "recording") << during.dump();
  EXPECT_TRUE(during["error"].is_null()) << during.dump();
  EXPECT_GT(count_of("tick"), ticks_before);

  // The shell is still there: the loop stops on ^C and the next command runs.
  ASSERT_TRUE(type(attachment, "\x03").ok);
  ASSERT_TRUE(type(attachment, "echo af\"\"ter-cleanup\n").ok);
  ASSERT_TRUE(view->wait_for_output("after-cleanup")) << view->output().substr(0, 400);
  EXPECT_EQ(value_of(capture(attachment, {{"kind", "stop"}})), (Json{{"recording", "stopped"}}));

  const Json listed = value_of(recordings());
  ASSERT_EQ(listed["recordings"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["recordings"][0]["recording_id"], id);
  EXPECT_EQ(listed["recordings"][0]["verification"], "complete");
}

}  // namespace recording_commands_cleanup_test
}  // namespace
}  // namespace tessaline::terminal::testing
