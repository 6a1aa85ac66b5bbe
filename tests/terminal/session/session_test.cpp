/*
 * Checks what the host promises about its sessions: how many it admits, which identities it
 * accepts, who may look a session up, and what remains after an exit, an account change, a failed
 * start or a shutdown. The host keeps two records that the tests tell apart: the sessions it
 * holds, which count against a limit that can be set, and the identities ever started, which
 * outlive their sessions. A session that has closed is cleared by a later start, so several tests
 * stop one, wait, and start another. Most sessions run a real shell.
 */
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace session_test {

using session::StartStep;

// Given both when the session limit is reached and when the cap on started identities is, so a
// test must rule out one to prove the other.
constexpr std::string_view kCapacity =
    "Terminal session capacity reached. Close a session or restart the app.";
constexpr std::string_view kOwnership = "Terminal session ownership is unavailable.";

// Starts nothing in advance, so each test begins with an empty host.
class SessionHost : public SessionTest {};

TEST_F(SessionHost, NewHostAndLimitRange) {
  auto limits = session::read_session_limits(host_);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->limit, 16u);
  EXPECT_EQ(limits->session_count, 0u);
  // The values just outside the range; 1 and 50, its ends, are accepted below.
  for (const std::uint64_t refused : {0u, 51u}) {
    auto set = session::set_session_limit(host_, refused);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Terminal session limit must be 1\u201350.");
  }
  EXPECT_TRUE(session::set_session_limit(host_, 1));
  EXPECT_TRUE(session::set_session_limit(host_, 50));
}

TEST_F(SessionHost, DimensionsCheckedBeforeAnything) {
  struct Case {
    std::uint16_t cols, rows;
    bool accepted;
  };
  for (const Case c : {Case{10, 4, true}, Case{500, 300, true}, Case{9, 24, false},
                       Case{501, 24, false}, Case{80, 3, false}, Case{80, 301, false}}) {
    // Each size gets its own session id, such as dims-10x4, because an id can be started only
    // once.
    auto started = start(binding("dims-" + std::to_string(c.cols) + "x" + std::to_string(c.rows)),
                         shell_command(), {}, c.cols, c.rows);
    EXPECT_EQ(started.has_value(), c.accepted) << c.cols << "x" << c.rows;
    if (!c.accepted) {
      EXPECT_EQ(started.error().message,
                "Terminal dimensions must be 10\u2013500 columns and 4\u2013300 rows.");
    }
  }
}

TEST_F(SessionHost, SeventeenthStartRefusedUntilAClosedSessionIsReaped) {
  std::vector<session::SessionHandle> held;
  for (int i = 0; i < 16; ++i) {
    auto started = start(binding("s" + std::to_string(i)));
    ASSERT_TRUE(started) << started.error().message;
    // Keeps the handles so that one session can be stopped and watched later.
    held.push_back(*started);
  }
  auto refused = start(binding("s16"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCapacity);

  // Limits can be lowered to the count held, not below; closed sessions not
  // yet reaped still count.
  EXPECT_EQ(session::set_session_limit(host_, 15).error().message,
            "Close sessions before lowering the terminal limit.");
  EXPECT_TRUE(session::set_session_limit(host_, 16));

  held[3]->request_stop();
  // Waits for the threads as well as the state, so that the session is ready to be reaped by the
  // next start.
  ASSERT_TRUE(eventually(
      [&] { return state_of(*held[3]) == "closed" && session::all_threads_finished(*held[3]); }));
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 16u);
  // This start reaps the closed session and takes its place, so the count goes from 16 to 15 and
  // back to 16. The id s16 is usable because its refused start did not record it.
  auto admitted = start(binding("s16"));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 16u);
}

TEST_F(SessionHost, StartedIdentitiesAreCappedAt1024) {
  {
    // Fills the record directly instead of running 1023 shells. The lock is released at the end of
    // the block, before start() needs the host's contents.
    auto contents = host_.contents.lock();
    for (int i = 0; i < 1023; ++i) (*contents)->started.insert("earlier-" + std::to_string(i));
  }
  auto last = start(binding("identity-1024"));
  ASSERT_TRUE(last) << last.error().message;
  // Empties the host, so the refusal below cannot come from the session limit. The 1023 added
  // identities and the one just started make 1024.
  session::shutdown_all_sessions(host_);
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 0u);
  auto refused = start(binding("identity-1025"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCapacity);
}

TEST_F(SessionHost, SameSessionIdStartsOnce) {
  const session::Binding b = binding("once");
  auto first = start(b);
  ASSERT_TRUE(first);
  constexpr std::string_view kAgain =
      "Terminal identity was already started; register a new session.";
  EXPECT_EQ(start(b).error().message, kAgain);
  RecordingView view;
  auto attachment = ipc::attach_session(**first, false, view.sender());
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(session::close_session(host_, b, b.account_generation, attachment->id));
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 0u);
  // The session is gone and the count is zero, yet the identity is still refused.
  EXPECT_EQ(start(b).error().message, kAgain);
}

TEST_F(SessionHost, LookupsProveOwnershipUnderTheCurrentAccount) {
  const session::Binding b = binding("owned");
  // The returned handle is dropped at once; the host holds the session itself, so the lookups
  // still find it.
  ASSERT_TRUE(start(b));
  EXPECT_TRUE(session::lookup_owned_session(host_, b, b.account_generation));
  session::Binding other_owner = b;
  other_owner.owner_id = "owner-2";
  EXPECT_EQ(session::lookup_owned_session(host_, other_owner, b.account_generation).error().message,
            kOwnership);
  // A reference carries no owner.
  EXPECT_TRUE(
      session::resolve_control_session(host_, reference(other_owner), b.account_generation));
  session::SessionReference other_device = reference(b);
  other_device.device_id = "device-2";
  EXPECT_EQ(
      session::resolve_control_session(host_, other_device, b.account_generation).error().message,
      kOwnership);
  // The account is still at 7 here, and a caller that claims 8 is refused.
  EXPECT_EQ(session::lookup_owned_session(host_, b, b.account_generation + 1).error().message,
            kOwnership);
  change_account();
  // Now the caller's 7 matches the session but not the account, which is at 8. Knowing the
  // session's own generation is not enough.
  EXPECT_EQ(session::lookup_owned_session(host_, b, b.account_generation).error().message,
            kOwnership);
  EXPECT_EQ(
      session::resolve_control_session(host_, reference(b), b.account_generation).error().message,
      kOwnership);
}

TEST_F(SessionHost, ListsOnlyTheCallersWorkspaceSorted) {
  // Started in reverse order, so the sorted result cannot just be the order of starting.
  ASSERT_TRUE(start(binding("b-2")));
  ASSERT_TRUE(start(binding("a-1")));
  ASSERT_TRUE(start(binding("c-3", "workspace-2")));
  // Never started; it only supplies the origin, the tenant and the generation.
  const session::Binding b = binding("x");
  auto listed = session::list_scope_sessions(host_, b.origin, b.tenant_id, "workspace-1",
                                             b.account_generation);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].first, "a-1");
  EXPECT_EQ((*listed)[1].first, "b-2");
  EXPECT_EQ((*listed)[0].second.state, "running");
  EXPECT_EQ((*listed)[0].second.frame_limit, 512u);
  change_account();
  // An outdated generation gives an empty list here, not an error as the lookups do.
  EXPECT_TRUE(session::list_scope_sessions(host_, b.origin, b.tenant_id, "workspace-1",
                                           b.account_generation)
                  ->empty());
}

TEST_F(SessionHost, AShellThatExitsStaysCountedAsExited) {
  auto started = start(binding("exits"), shell_command({"-c", "exit 3"}));
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return state_of(**started) == "exited"; }));
  auto diagnostics = session::snapshot_session_state(**started);
  EXPECT_EQ(diagnostics->exit_code, 3u);
  EXPECT_EQ(diagnostics->exit_signal, std::nullopt);
  // Gives the session time to move on by itself, to show that an exited one stays as it is.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state_of(**started), "exited");
  ASSERT_TRUE(start(binding("next")));
  // The second start does not reap the exited session, so both are counted.
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 2u);
}

// No view can close a session once its account has changed; the change
// itself ends a session whose shell already exited, as it ends a running
// one, and a start right after it finds the room. A job the shell left
// running, which keeps the console's output open, ends with it.
TEST_F(SessionHost, AnExitedShellLeavesWithItsAccount) {
  struct Case {
    std::string_view name;
    std::string_view script;
  };
  const Case cases[] = {
      {"plain", "echo gone; exit 0"},
      {"background", "sleep 1000 & echo gone; exit 0"},
  };
  // With room for one session, the start after the account change can succeed only if the exited
  // one has left.
  ASSERT_TRUE(session::set_session_limit(host_, 1));
  for (const Case& c : cases) {
    // Made anew in each case, since the case before raised the generation and an older binding
    // would be refused.
    const session::Binding b = binding("exited-" + std::string(c.name));
    auto started = start(b, shell_command({"-c", std::string(c.script)}));
    ASSERT_TRUE(started) << c.name << ": " << started.error().message;
    RecordingView view;
    ASSERT_TRUE(ipc::attach_session(**started, false, view.sender()));
    // The shell may be done before the view attaches, so its state, not its
    // output, tells that it exited.
    ASSERT_TRUE(eventually([&] { return state_of(**started) == "exited"; })) << c.name;
    change_account();
    const session::Binding next = binding("after-" + std::string(c.name));
    auto admitted = start(next);
    ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().message;
    // Not polled: the exited session is already closed when the new start returns, and its exit
    // code is kept.
    EXPECT_EQ(state_of(**started), "closed") << c.name;
    EXPECT_EQ(session::snapshot_session_state(**started)->exit_code, 0u) << c.name;
    EXPECT_EQ(session::read_session_limits(host_)->session_count, 1u) << c.name;
    // Lists under the new generation and finds just the session admitted after the change.
    EXPECT_EQ(session::list_scope_sessions(host_, next.origin, next.tenant_id, next.workspace_id,
                                           next.account_generation)
                  ->size(),
              1u)
        << c.name;
    // The next case signs out of this one's account too.
    session::shutdown_all_sessions(host_);
  }
}

TEST_F(SessionHost, EveryFailedStepLeavesNoProcess) {
  // One step made to fail, the sentence it must give, and whether a shell was already running by
  // then.
  struct Case {
    StartStep step;
    std::string_view sentence;
    bool has_child;
  };
  const Case cases[] = {
      {StartStep::open_console, "Unable to open local PTY.", false},
      {StartStep::take_reader, "PTY reader unavailable.", false},
      {StartStep::take_writer, "PTY writer unavailable.", false},
      {StartStep::spawn, "Unable to start local shell.", false},
      {StartStep::child_pid, "Local shell PID unavailable.", true},
      {StartStep::create_job, "Unable to create terminal process job.", true},
      {StartStep::limit_job, "Unable to contain terminal process tree.", true},
      {StartStep::child_handle, "Missing child handle.", true},
      {StartStep::assign_job, "Unable to contain terminal process tree.", true},
      {StartStep::start_reader, "Unable to allocate terminal worker.", true},
      {StartStep::start_writer, "Unable to allocate terminal worker.", true},
      {StartStep::start_lifecycle, "Unable to allocate terminal lifecycle worker.", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::optional<std::uint32_t> pid;
    session::StartSeams seams;
    // Fails the one step under test and lets the others run as usual.
    seams.fail = [&](StartStep step) { return step == c.step; };
    // Records the pid as soon as there is a child, since a failed start returns no handle to ask.
    seams.spawned = [&](std::uint32_t spawned) { pid = spawned; };
    const session::Binding b = binding("fault-" + std::to_string(index++));
    auto refused = start(b, shell_command(), seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.sentence);
    EXPECT_EQ(pid.has_value(), c.has_child) << c.sentence;
    if (pid) {
      // Checked without polling. A killed child that has not been waited for still answers kill
      // with signal 0, so the failed start must have both ended and reaped it before returning.
      EXPECT_TRUE(process_gone(*pid)) << c.sentence << " left pid " << *pid;
    }
    // Held only to the end of this pass, so the next start can take the lock.
    auto contents = host_.contents.lock();
    EXPECT_TRUE((*contents)->sessions.empty());
    // A start that failed does not use up its identity, unlike one that succeeded.
    EXPECT_FALSE((*contents)->started.contains(b.session_id));
  }
}

TEST_F(SessionHost, ShutdownAllStopsEverySessionAndKeepsIdentities) {
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto started = start(binding("exit-" + std::to_string(i)));
    ASSERT_TRUE(started);
    // The pids are kept apart from the handles, which are dropped after each pass.
    pids.push_back((*started)->pid());
  }
  session::shutdown_all_sessions(host_);
  EXPECT_EQ(session::read_session_limits(host_)->session_count, 0u);
  for (const std::uint32_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_EQ(start(binding("exit-0")).error().message,
            "Terminal identity was already started; register a new session.");
}

}  // namespace session_test
}  // namespace
}  // namespace tessaline::terminal::testing
