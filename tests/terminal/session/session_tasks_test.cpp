/*
 * Drives sessions through the calls the app's tasks make: write, resize, ack, inspect, detach,
 * close and start. The fixture starts one shell with one attached view, and its control() sends a
 * close straight to the host but runs the other actions as a turn on the runtime's session pool.
 * Further tests start their own sessions for a shell that does not read, a reader that cannot be
 * cancelled, an account that changes before the start, and a connection file that must be removed.
 * The refusal sentences are compared whole, and where an input breaks two rules the sentence shows
 * which check runs first.
 */
#include "src/terminal/session/session_tasks.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <variant>

#include "platform/shell/runtime.h"
#include "platform/shell/session_turns.h"
#include "tests/support/recording_fixture.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace session_tasks_test {

constexpr std::string_view kInputLength = "Terminal input must be 1\u201316384 bytes.";

// A console reader that ignores cancellation until the test lets it go:
// the reader thread stays blocked however the session is stopped.
class StuckReader final : public platform::pty::PtyReader {
 public:
  // Shared by the test and the reader, so it lives until both have let go of it, even if the
  // session outlasts the test's own copy.
  struct Gate {
    std::mutex mutex;  // guards open
    std::condition_variable changed;
    bool open = false;
    // Atomic so that the test can poll it without the mutex.
    std::atomic<bool> entered{false};  // the reader thread is inside read
  };
  StuckReader(std::unique_ptr<platform::pty::PtyReader> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  // Never touches the inner reader. It blocks until the gate opens and then reports end of output
  // with no bytes, which lets the reader thread finish.
  platform::pty::IoResult read(std::span<std::uint8_t>) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered.store(true);
    gate_->changed.wait(lock, [&] { return gate_->open; });
    return {platform::pty::IoStatus::end_of_output, 0, 0};
  }
  // Hands out the inner reader's canceller. Cancelling acts on the inner reader and not on the
  // gate's condition variable, so it does not wake the blocked read.
  std::shared_ptr<platform::pty::IoCanceller> canceller() const override {
    return inner_->canceller();
  }

 private:
  std::unique_ptr<platform::pty::PtyReader> inner_;
  std::shared_ptr<Gate> gate_;
};

class SessionControl : public SessionTest {
 protected:
  // Leaves one running session in the host, which the counts in the tests below include. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    auto started = start(b_);
    ASSERT_TRUE(started) << started.error().message;
    session_ = *started;
    auto attachment = ipc::attach_session(*session_, false, view_.sender());
    ASSERT_TRUE(attachment);
    id_ = attachment->id;
  }
  // A control as terminal_control runs it: a close on its own, waiting for
  // the session's threads; any other in its session's turn on the session
  // pool, where it may never wait for a lock.
  Result<Json> control(session_tasks::Control action, std::string id = {}) {
    // An empty id stands for the fixture's own attachment, so only tests of other ids pass one.
    std::string attachment = id.empty() ? id_ : std::move(id);
    if (std::holds_alternative<session_tasks::CloseControl>(action))
      return session_tasks::close_control_session(host_, reference(b_), attachment,
                                                  b_.account_generation);
    // Holds copies of the reference, the attachment id and the action, but only a pointer to the
    // host. That is enough because this call blocks on the answer before it returns.
    TriedControl tried{&host_, reference(b_), std::move(attachment), std::move(action),
                       b_.account_generation};
    auto answer = asio::co_spawn(
        runtime_.workers(),
        [this, tried = std::move(tried)]() mutable -> asio::awaitable<Result<Json>> {
          auto joined = co_await shell::take_turn(runtime_.session_turns(), std::move(tried));
          // Tells a turn that failed to run from a control that ran and was refused; the refusal
          // is the inner Result, returned below.
          if (!joined) co_return fail("the control's turn failed");
          co_return std::move(*joined);
        },
        asio::use_future);
    // Blocks the calling thread, so it must be called from the test's thread: the runtime has a
    // single worker, and the coroutine needs it.
    return answer.get();
  }

  // A control's body in its session's turn.
  struct TriedControl {
    session::Host* host;
    session::SessionReference reference;
    std::string attachment_id;
    session_tasks::Control control;
    std::uint64_t account_generation;

    // Turns are keyed by session id. The view points into this object's own reference, so it must
    // not outlive the object.
    std::string_view order_key() const { return reference.session_id; }
    // The optional leaves room for having no answer yet, since a turn may not wait for a lock.
    std::optional<Result<Json>> operator()() {
      return session_tasks::try_control_session(*host, reference, attachment_id, control,
                                                account_generation);
    }
  };

  shell::Runtime runtime_{{.worker_threads = 1, .session_threads = 1}};
  // The base class creates account_ first, so this binding carries generation 7. After
  // change_account() a test needs a new binding to start a session.
  session::Binding b_ = binding("control");
  session::SessionHandle session_;
  RecordingView view_;
  std::string id_;
};

TEST_F(SessionControl, InputLengthBounds) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  // Both ends of the range: 0 and 16385 bytes are refused, while 16384, the largest allowed, is
  // accepted.
  for (const Case c : {Case{0, false}, Case{16384, true}, Case{16385, false}}) {
    auto written =
        session::write_session_input(*session_, id_, std::vector<std::uint8_t>(c.length, ' '));
    EXPECT_EQ(written.has_value(), c.accepted) << c.length;
    if (!c.accepted) {
      EXPECT_EQ(written.error().message, kInputLength);
    }
  }
  // The attachment is checked before the length.
  EXPECT_EQ(session::write_session_input(*session_, "stale", {}).error().message,
            "Stale terminal attachment.");
}

TEST_F(SessionControl, InputBackpressureWhenTheShellDoesNotRead) {
  // In raw mode a full console input buffer holds the writer back instead
  // of discarding what it writes.
  auto started = start(binding("no-reader"),
                       shell_command({"-c", "stty raw -echo; printf ready; exec sleep 30"}));
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  // The five bytes are the word ready, printed after stty. Once they are counted the console is in
  // raw mode, so no block is written too early.
  ASSERT_TRUE(
      eventually([&] { return session::snapshot_session_state(**started)->accepted_bytes >= 5; }));
  // The largest length one write may have, so a refusal cannot be about the length.
  const std::vector<std::uint8_t> block(16384, 'y');
  std::optional<std::string> refusal;
  // Offers up to 12 blocks, 196608 bytes in all, and stops at the first refusal. The exact block
  // that is refused does not matter.
  for (int i = 0; i < 12 && !refusal; ++i) {
    auto written = session::write_session_input(**started, attachment->id, block);
    if (!written) refusal = written.error().message;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "Terminal input is backpressured; retry after drain.");
}

TEST_F(SessionControl, WritesAfterCloseAreRefusedBeforeTheLength) {
  session_->request_stop();
  // The empty input would also break the length rule, so this sentence shows that the closed state
  // is checked first. No wait is needed after request_stop().
  EXPECT_EQ(session::write_session_input(*session_, id_, {}).error().message,
            "Terminal is closed or its app session changed.");
}

TEST_F(SessionControl, ResizeChecksAndInspect) {
  // Nine columns and a stale id are both wrong, and the dimensions are reported. With a valid 100
  // by 30 the stale id is reported instead.
  EXPECT_EQ(session::resize_session(*session_, "stale", 9, 24).error().message,
            "Terminal dimensions must be 10\u2013500 columns and 4\u2013300 rows.");
  EXPECT_EQ(session::resize_session(*session_, "stale", 100, 30).error().message,
            "Stale terminal attachment.");
  auto resized = control(session_tasks::ResizeControl{{120, 40}});
  ASSERT_TRUE(resized) << resized.error().message;
  EXPECT_EQ(resized->size(), 1u);
  EXPECT_TRUE(resized->contains("diagnostics"));
  // Inspecting works with an id that no view holds, unlike resizing, which needs the current
  // attachment.
  auto inspected = control(session_tasks::InspectControl{}, "any-id");
  ASSERT_TRUE(inspected);
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so this also checks that the reply keeps the
  // order in which they were added.
  for (auto it = inspected->begin(); it != inspected->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pid", "snapshot", "diagnostics"}));
  EXPECT_EQ((*inspected)["snapshot"]["cols"], 120);
  EXPECT_EQ((*inspected)["snapshot"]["rows"], 40);
  EXPECT_EQ((*inspected)["pid"], session_->pid());
  EXPECT_FALSE((*inspected)["binding"].contains("account_generation"));
  // A binding has seven fields: origin, tenant, workspace, owner, device, session and account
  // generation. Leaving out the generation gives six.
  EXPECT_EQ((*inspected)["binding"].size(), 6u);
}

TEST_F(SessionControl, ActionsThroughTheTask) {
  EXPECT_EQ(control(session_tasks::DetachControl{}, "stale").error().message,
            "Stale terminal attachment.");
  const std::string typed = "echo typed\n";
  EXPECT_TRUE(
      control(session_tasks::WriteControl{std::vector<std::uint8_t>(typed.begin(), typed.end())}));
  EXPECT_TRUE(view_.wait_for_output("typed"));
  const auto events = view_.events();
  // A state event may come last, in which case the event before it is taken as the output. The
  // list is a copy, so later events do not disturb it.
  const SeenEvent last = events.back().kind == "output" ? events.back() : events[events.size() - 2];
  EXPECT_TRUE(control(session_tasks::AckControl{last.sequence, last.end_offset}));
  // One byte past the event's end is not where that event ended, so the same sequence number is
  // now refused.
  EXPECT_EQ(control(session_tasks::AckControl{last.sequence, last.end_offset + 1}).error().message,
            "Invalid terminal ACK boundary.");
  auto closed = control(session_tasks::CloseControl{});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ((*closed)["diagnostics"]["state"], "closed");
  // The first close removed the session from the host, so the second finds nothing it owns.
  EXPECT_EQ(control(session_tasks::CloseControl{}).error().message,
            "Terminal session ownership is unavailable.");
  // Checked without polling, because a successful close has already waited for the session. The
  // handle still gives the pid.
  EXPECT_TRUE(process_gone(session_->pid()));
}

TEST_F(SessionControl, CloseWithStuckThreadsReportsShutdownIncomplete) {
  auto gate = std::make_shared<StuckReader::Gate>();
  session::StartSeams seams;
  seams.wrap_reader = [gate](std::unique_ptr<platform::pty::PtyReader> inner) {
    return std::make_unique<StuckReader>(std::move(inner), gate);
  };
  const session::Binding b = binding("stuck");
  auto started = start(b, shell_command(), seams);
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  // Without this wait the close could come before the reader thread is inside read, and the thread
  // might not be stuck at all.
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  const auto begun = std::chrono::steady_clock::now();
  auto closed = session::close_session(host_, b, b.account_generation, attachment->id);
  const auto waited = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Terminal shutdown incomplete; process outcome is unknown.");
  // The close keeps waiting for at least three seconds before it gives up on the threads.
  EXPECT_GE(waited, 3s);
  EXPECT_EQ(session::snapshot_session_state(**started)->error, "shutdown_incomplete");
  // A close that failed leaves the session in the host, still owned, while its input stays
  // refused.
  EXPECT_TRUE(session::lookup_owned_session(host_, b, b.account_generation));
  EXPECT_EQ(session::write_session_input(**started, attachment->id, {}).error().message,
            "Terminal is closed or its app session changed.");
  {
    // Opening the gate under its mutex keeps the reader from missing the change between its check
    // and its wait. The threads must end here, before the fixture is torn down.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(eventually([&] { return session::all_threads_finished(**started); }));
}

TEST_F(SessionControl, StartWorkerRefusesAChangedAccountAndRepliesWithoutGeneration) {
  const session::Binding b = binding("worker");
  // The binding still says generation 7 while the account is now at 8, so the start is refused.
  change_account();
  auto refused = session_tasks::start_session_worker(
      host_, {.binding = b, .account = account_, .command = shell_command()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Terminal account changed before connection.");
  // The one session is the fixture's own; the refused start added none.
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 1u);
  const session::Binding fresh = binding("worker");
  auto reply = session_tasks::start_session_worker(
      host_, {.binding = fresh, .account = account_, .command = shell_command()});
  ASSERT_TRUE(reply) << reply.error().message;
  std::vector<std::string> keys;
  for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"binding", "pid", "diagnostics"}));
  EXPECT_EQ((*reply)["binding"], session::serialize_binding_to_value(fresh));
  EXPECT_EQ((*reply)["diagnostics"]["frame_limit"], 512);
}

TEST_F(SessionControl, TheConnectionFileGoesWithARefusedStartAndWithItsSession) {
  namespace fs = std::filesystem;
  const tessaline::test_support::TempDir dir;
  const fs::path refused_file = dir.path() / "refused.connection";
  const fs::path kept_file = dir.path() / "kept.connection";
  for (const fs::path& path : {refused_file, kept_file}) std::ofstream(path) << "connection";
  const session::Binding b = binding("staged");
  change_account();
  auto refused =
      session_tasks::start_session_worker(host_, {.binding = b,
                                                  .account = account_,
                                                  .command = shell_command(),
                                                  .connection_file = refused_file.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Terminal account changed before connection.");
  // Checked at once: the file is already gone when the refused start returns.
  EXPECT_FALSE(fs::exists(refused_file));
  // A session that runs owns its file until its last handle goes.
  const session::Binding fresh = binding("staged-running");
  {
    auto started = session::start_local_session(host_, {.binding = fresh,
                                                        .account = account_,
                                                        .command = shell_command(),
                                                        .connection_file = kept_file.string()});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(fs::exists(kept_file));
    RecordingView view;
    auto attachment = ipc::attach_session(**started, false, view.sender());
    ASSERT_TRUE(attachment);
    ASSERT_TRUE(session::close_session(host_, fresh, fresh.account_generation, attachment->id));
  }
  // Polled, since other holders of the session may let go a little after the close returns.
  EXPECT_TRUE(eventually([&] { return !fs::exists(kept_file); }));
}

}  // namespace session_tasks_test
}  // namespace
}  // namespace tessaline::terminal::testing
