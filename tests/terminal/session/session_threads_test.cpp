#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/pid_namespace.h"
#include "tests/support/recording_fixture.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace session_threads_test {

using platform::pty::IoResult;
using platform::pty::IoStatus;

// A console writer whose every write ends as `answer` (a hung-up console's
// failure, or a write that takes nothing).
class RefusingWriter final : public platform::pty::PtyWriter {
 public:
  RefusingWriter(std::unique_ptr<platform::pty::PtyWriter> inner, IoResult answer)
      : inner_(std::move(inner)), answer_(answer) {}
  IoResult write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
    return answer_;
  }
  std::shared_ptr<platform::pty::IoCanceller> canceller() const override {
    return inner_->canceller();
  }

 private:
  std::unique_ptr<platform::pty::PtyWriter> inner_;
  IoResult answer_;
};

// The shell's child handle with a faulty status query: either its first
// query fails, or it never reports the end of the shell (which it still
// reaps, so no zombie is left behind). Killing goes to the real child.
class FaultyChild final : public platform::pty::Child {
 public:
  enum class Fault { first_wait_fails, never_ends };
  FaultyChild(std::unique_ptr<platform::pty::Child> inner, Fault fault)
      : inner_(std::move(inner)), fault_(fault) {}
  std::uint32_t pid() const override { return inner_->pid(); }
  Result<void> kill() override { return inner_->kill(); }
  Result<std::optional<platform::pty::ExitStatus>> try_wait() override {
    if (fault_ == Fault::first_wait_fails && !failed_once_) {
      failed_once_ = true;
      return fail("no child status");
    }
    auto status = inner_->try_wait();
    if (fault_ == Fault::never_ends) return std::optional<platform::pty::ExitStatus>();
    return status;
  }
  Result<std::optional<platform::pty::ExitStatus>> ended() override {
    if (fault_ == Fault::first_wait_fails && !failed_once_) {
      failed_once_ = true;
      return fail("no child status");
    }
    auto status = inner_->ended();
    if (fault_ == Fault::never_ends) return std::optional<platform::pty::ExitStatus>();
    return status;
  }
  Result<platform::pty::ExitStatus> wait() override { return inner_->wait(); }
  bool reaped() const override { return inner_->reaped(); }

 private:
  std::unique_ptr<platform::pty::Child> inner_;
  Fault fault_;
  bool failed_once_ = false;  // used by the lifecycle thread alone
};

class SessionThreads : public SessionTest {
 protected:
  std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

TEST_F(SessionThreads, NamedThreadsCarryInputAndOutput) {
  auto started = start(binding("echo"));
  ASSERT_TRUE(started);
  {
    auto threads = (*started)->threads.lock();
    ASSERT_EQ((*threads)->size(), 3u);
    EXPECT_EQ((**threads)[0].name, "terminal-reader");
    EXPECT_EQ((**threads)[1].name, "terminal-writer");
    EXPECT_EQ((**threads)[2].name, "terminal-lifecycle");
  }
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(
      session::write_session_input(**started, attachment->id, bytes("echo tessaline-$((6*7))\n")));
  EXPECT_TRUE(view.wait_for_output("tessaline-42"));
}

TEST_F(SessionThreads, AnAccountChangeTerminatesAndTheSessionIsReaped) {
  auto started = start(binding("signed-out"));
  ASSERT_TRUE(started);
  RecordingView view;
  ASSERT_TRUE(ipc::attach_session(**started, false, view.sender()));
  const std::uint32_t pid = (*started)->pid();
  change_account();
  ASSERT_TRUE(eventually(
      [&] { return state_of(**started) == "closed" && session::all_threads_finished(**started); }));
  auto diagnostics = session::snapshot_session_state(**started);
  EXPECT_EQ(diagnostics->exit_code, 1u);
  EXPECT_EQ(diagnostics->exit_signal, "Killed");
  EXPECT_TRUE(diagnostics->reader_done);
  EXPECT_TRUE(process_gone(pid));
  // "exited" is reported before "closed".
  std::vector<std::string> states;
  for (const SeenEvent& event : view.events())
    if (event.kind == "state" && (states.empty() || states.back() != event.diagnostics.state))
      states.push_back(event.diagnostics.state);
  EXPECT_EQ(states, (std::vector<std::string>{"running", "exited", "closed"}));
  account_->fetch_sub(1);
  ASSERT_TRUE(start(binding("after")));
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 1u);
}

TEST_F(SessionThreads, AViewThatNeverAcksStallsTheReaderNotTheProcess) {
  auto started = start(binding("flood"), shell_command({"-c", "exec yes tessaline-flood"}));
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  // The window fills, then the queue, then the reader waits. Each is full by
  // bytes or by frames, whichever comes first (small reads fill the frame
  // limits long before the byte limits), so the sign is that what the reader
  // has accepted stops growing.
  std::uint64_t stalled_at = 0;
  ASSERT_TRUE(eventually([&] {
    const std::uint64_t before = session::snapshot_session_state(**started)->accepted_bytes;
    std::this_thread::sleep_for(500ms);
    stalled_at = session::snapshot_session_state(**started)->accepted_bytes;
    return before > 0 && stalled_at == before;
  }));
  std::this_thread::sleep_for(300ms);
  auto d = session::snapshot_session_state(**started);
  EXPECT_EQ(d->accepted_bytes, stalled_at);
  EXPECT_LE(d->queued_bytes, 100000u);
  EXPECT_LE(d->in_flight_bytes, 100000u);
  EXPECT_EQ(d->state, "running");
  EXPECT_FALSE(process_gone((*started)->pid()));
  // An acknowledgement wakes the reader.
  const SeenEvent last = view.events().back();
  ASSERT_EQ(last.kind, "output");
  ASSERT_TRUE(flow::ack_session_output(**started, attachment->id, last.sequence, last.end_offset));
  EXPECT_TRUE(eventually(
      [&] { return session::snapshot_session_state(**started)->accepted_bytes > stalled_at; }));
}

TEST_F(SessionThreads, RandomFloodWithASlowViewStaysWithinTheWindow) {
  auto started = start(binding("random"), shell_command({"-c", "exec base64 /dev/urandom"}));
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  std::size_t acked_events = 0;
  std::uint64_t most_held = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(10ms);
    auto d = session::snapshot_session_state(**started);
    most_held = std::max(most_held, d->queued_bytes + d->in_flight_bytes);
    const auto events = view.events();
    for (std::size_t i = events.size(); i > acked_events; --i) {
      if (events[i - 1].kind == "output") {
        ASSERT_TRUE(flow::ack_session_output(**started, attachment->id, events[i - 1].sequence,
                                             events[i - 1].end_offset));
        break;
      }
    }
    acked_events = events.size();
  }
  EXPECT_LE(most_held, 200000u);
  EXPECT_GT(session::snapshot_session_state(**started)->accepted_bytes, 0u);
}

constexpr std::string_view kBackpressured = "Terminal input is backpressured; retry after drain.";

// Offers `message` as the window does: again after a short wait while the
// input queue is full. False once it is refused for anything else.
bool send_input(session::LocalSession& session, const std::string& attachment_id,
                std::span<const std::uint8_t> message) {
  for (;;) {
    auto sent = session::write_session_input(session, attachment_id, message);
    if (sent) return true;
    if (sent.error().message != kBackpressured) {
      ADD_FAILURE() << sent.error().message;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The program reads nothing for 3 seconds, and then all of it: far more
// than the console holds waits in the writer meanwhile, and the session
// goes on (the shell stays afterwards, so its state is read while it runs).
TEST_F(SessionThreads, AWriterWaitingForABusyProgramKeepsTheSession) {
  constexpr std::size_t kTotal = 32 * 16384;
  auto started = start(binding("busy"), shell_command({"-c",
                                                       "stty raw -echo; echo ready; sleep 3; "
                                                       "head -c 524288 | wc -c; exec sleep 1000"}));
  ASSERT_TRUE(started);
  RecordingView view;
  auto attachment = ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(view.wait_for_screen("ready"));
  std::vector<std::uint8_t> message(16384);
  for (std::size_t sent = 0; sent < kTotal; sent += message.size()) {
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = 'a' + (sent + i) % 26;
    ASSERT_TRUE(send_input(**started, attachment->id, message)) << "after " << sent << " bytes";
  }
  EXPECT_TRUE(view.wait_for_output(std::to_string(kTotal)));
  const auto diagnostics = session::snapshot_session_state(**started);
  EXPECT_EQ(diagnostics->state, "running");
  EXPECT_EQ(diagnostics->error, std::nullopt);
}

// A writer waiting for room ends with its session however the session is
// stopped, and the stop completes.
TEST_F(SessionThreads, AWaitingWriterEndsWithItsSession) {
  enum class Stop { close, account_change };
  for (const Stop stop : {Stop::close, Stop::account_change}) {
    const session::Binding b = binding(stop == Stop::close ? "close" : "account-change");
    auto started = start(b, shell_command({"-c", "stty raw -echo; echo ready; exec sleep 1000"}));
    ASSERT_TRUE(started);
    RecordingView view;
    auto attachment = ipc::attach_session(**started, false, view.sender());
    ASSERT_TRUE(attachment);
    ASSERT_TRUE(view.wait_for_screen("ready"));
    // A full queue: the writer holds a message the console has no room for.
    // The console may still take a little between two writes, so the refusal
    // that ends the filling is the one read.
    const std::vector<std::uint8_t> message(16384, 'x');
    auto written = session::write_session_input(**started, attachment->id, message);
    while (written) written = session::write_session_input(**started, attachment->id, message);
    EXPECT_EQ(written.error().message, kBackpressured);
    const std::uint32_t pid = (*started)->pid();
    if (stop == Stop::close) {
      auto closed = session::close_session(host_, b, b.account_generation, attachment->id);
      EXPECT_TRUE(closed) << closed.error().message;
    } else {
      change_account();
    }
    EXPECT_TRUE(eventually([&] {
      return state_of(**started) == "closed" && session::all_threads_finished(**started);
    }));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(session::snapshot_session_state(**started)->error, std::nullopt);
  }
}

TEST_F(SessionThreads, ReaderFinishesAtTheEndOfOutput) {
  auto started = start(binding("short"), shell_command({"-c", "printf done"}));
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return session::snapshot_session_state(**started)->reader_done; }));
  EXPECT_TRUE(eventually([&] { return state_of(**started) == "exited"; }));
  EXPECT_EQ(session::snapshot_session_state(**started)->accepted_bytes, 4u);
}

// Input the console does not take: the session records "write_failed" and
// stops; the shell is killed and the session closes.
TEST_F(SessionThreads, AFailedConsoleWriteEndsTheSession) {
  const struct {
    const char* name;
    IoResult answer;
  } cases[] = {
      {"write fails", {IoStatus::failed, 0, EIO}},
      {"write takes nothing", {IoStatus::transferred, 0, 0}},
  };
  for (const auto& c : cases) {
    session::StartSeams seams;
    seams.wrap_writer = [&c](std::unique_ptr<platform::pty::PtyWriter> inner) {
      return std::make_unique<RefusingWriter>(std::move(inner), c.answer);
    };
    auto started = start(binding(c.name), shell_command(), seams);
    ASSERT_TRUE(started) << c.name;
    RecordingView view;
    auto attachment = ipc::attach_session(**started, false, view.sender());
    ASSERT_TRUE(attachment) << c.name;
    ASSERT_TRUE(session::write_session_input(**started, attachment->id, bytes("echo x\n")));
    ASSERT_TRUE(eventually([&] {
      return state_of(**started) == "closed" && session::all_threads_finished(**started);
    })) << c.name;
    EXPECT_EQ(session::snapshot_session_state(**started)->error, "write_failed") << c.name;
    EXPECT_TRUE(process_gone((*started)->pid())) << c.name;
  }
}

// The shell's status cannot be read: "wait_failed" when the lifecycle
// thread's query fails (the session is then stopped and its shell killed
// and reaped), "reap_incomplete" when the stopped shell's end is never seen
// within the terminate path's wait.
TEST_F(SessionThreads, AShellWhoseStatusCannotBeReadIsReported) {
  const struct {
    const char* name;
    FaultyChild::Fault fault;
    bool stop_by_account_change;
    const char* error;
  } cases[] = {
      {"status query fails", FaultyChild::Fault::first_wait_fails, false, "wait_failed"},
      {"end never seen", FaultyChild::Fault::never_ends, true, "reap_incomplete"},
  };
  for (const auto& c : cases) {
    session::StartSeams seams;
    seams.wrap_child = [&c](std::unique_ptr<platform::pty::Child> inner) {
      return std::make_unique<FaultyChild>(std::move(inner), c.fault);
    };
    auto started = start(binding(c.name), shell_command(), seams);
    ASSERT_TRUE(started) << c.name;
    const std::uint32_t pid = (*started)->pid();
    if (c.stop_by_account_change) change_account();
    ASSERT_TRUE(eventually([&] {
      return state_of(**started) == "closed" && session::all_threads_finished(**started);
    })) << c.name;
    EXPECT_EQ(session::snapshot_session_state(**started)->error, c.error) << c.name;
    EXPECT_TRUE(process_gone(pid)) << c.name;
    if (c.stop_by_account_change) account_->fetch_sub(1);
  }
}

// Two shells that end by themselves, one leaving a process in its group
// (it ignores the hang-up of the terminal), one leaving nothing. The ended
// shells are not reaped while their sessions stay, so the number of the
// second, which would be free after a reap, cannot go to another program:
// one started with that number chosen, in a group and session of its own,
// outlives the stop of both sessions by an account change, which kills
// what the first shell left in its group. Run as the first process of a
// pid namespace of its own, whose next number the test chooses.
TEST_F(SessionThreads, AStoppedSessionSignalsOnlyItsOwnGroup) {
  if (!test_support::inside_pid_namespace()) {
    if (auto reason = test_support::rerun_inside_pid_namespace(
            "SessionThreads.AStoppedSessionSignalsOnlyItsOwnGroup"))
      GTEST_SKIP() << *reason;
    return;
  }
  ASSERT_EQ(::getpid(), 1);
  test_support::TempDir scratch;
  const std::string member_file = (scratch.path() / "member").string();
  auto leaves_member =
      start(binding("leaves-member"),
            shell_command({"-c", "trap '' HUP; sleep 300 & echo $! > '" + member_file + "'"}));
  ASSERT_TRUE(leaves_member);
  auto leaves_nothing = start(binding("leaves-nothing"), shell_command({"-c", "exit 0"}));
  ASSERT_TRUE(leaves_nothing);
  ASSERT_TRUE(eventually([&] {
    return state_of(**leaves_member) == "exited" && state_of(**leaves_nothing) == "exited";
  }));
  pid_t member = 0;
  std::ifstream(member_file) >> member;
  ASSERT_GT(member, 0);
  ASSERT_EQ(::getpgid(member), static_cast<pid_t>((*leaves_member)->pid()));

  const auto number = static_cast<pid_t>((*leaves_nothing)->pid());
  test_support::choose_next_pid(number);
  const pid_t unrelated = ::fork();
  if (unrelated == 0) {
    // Only async-signal-safe calls: the test has threads.
    ::setsid();
    for (;;) ::pause();
  }
  ASSERT_GT(unrelated, 0);
  ASSERT_TRUE(eventually([&] { return ::getsid(unrelated) == unrelated; }));
  EXPECT_NE(unrelated, number) << "the ended shell's number was given away";

  change_account();
  ASSERT_TRUE(eventually([&] {
    return state_of(**leaves_member) == "closed" && state_of(**leaves_nothing) == "closed" &&
           session::all_threads_finished(**leaves_member) &&
           session::all_threads_finished(**leaves_nothing);
  }));
  // The member, now this process's child, was killed; the other program
  // was not signalled.
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(test_support::process_state(unrelated), 'S');
  ::kill(unrelated, SIGKILL);
  ASSERT_EQ(::waitpid(unrelated, &status, 0), unrelated);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace session_threads_test
}  // namespace
}  // namespace tessaline::terminal::testing
