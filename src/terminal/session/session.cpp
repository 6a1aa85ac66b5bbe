#include "src/terminal/session/session.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal/session/flow.h"
#include "src/terminal/session/ipc.h"

namespace tessaline::terminal::session {
namespace {

using namespace std::chrono_literals;
using platform::pty::IoResult;
using platform::pty::IoStatus;

constexpr std::string_view kUnusable = "Terminal session state is unusable.";
constexpr std::string_view kHostUnusable = "Terminal session host is unusable.";
constexpr std::string_view kOwnership = "Terminal session ownership is unavailable.";
constexpr std::string_view kClosedOrChanged = "Terminal is closed or its app session changed.";
constexpr std::string_view kDimensions =
    "Terminal dimensions must be 10\u2013500 columns and 4\u2013300 rows.";
// How long the reader gathers small reads after a consumer held its output
// back: a flood that the view only just keeps up with stays gathered.
constexpr std::chrono::seconds kGatherAfterHeldBack{1};

bool valid_dimensions(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 10 && cols <= 500 && rows >= 4 && rows <= 300;
}

// Runs `body` on a new thread named `name`; `finished` is raised once the
// body and everything it holds are released.
Result<SessionThread> start_thread(std::string name,
                                   std::shared_ptr<platform::pty::IoCanceller> canceller,
                                   std::move_only_function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, finished, body = std::move(body)]() mutable {
      platform::name_current_thread(name);
      {
        auto run = std::move(body);
        run();
      }
      finished->store(true);
    });
    return SessionThread{std::move(name), std::move(thread), std::move(finished),
                         std::move(canceller)};
  } catch (const std::system_error&) {
    return fail("thread start failed");
  }
}

void cancel_console_io(std::vector<SessionThread>& threads) {
  for (SessionThread& thread : threads) {
    if (thread.canceller) thread.canceller->cancel();
  }
}

bool threads_finished(const std::vector<SessionThread>& threads) {
  return std::all_of(threads.begin(), threads.end(),
                     [](const SessionThread& thread) { return thread.finished->load(); });
}

// Kills the job and the child itself; outcomes are ignored.
void terminate_session_job(ChildSlot& slot) {
  if (slot.job) (void)slot.job->terminate(1);
  if (slot.child) (void)slot.child->kill();
}

// With the host lock held, so a session's state is only tried: a session
// whose reader holds it (for seconds while its output waits for the
// recording store) is still reading and stays for a later reap, and every
// other terminal, which needs the host lock, goes on meanwhile.
void reap_closed_sessions(Host::Contents& contents) {
  std::erase_if(contents.sessions, [](const auto& entry) {
    LocalSession& session = *entry.second;
    {
      std::optional<PoisonableMutex<SessionState>::Guard> state;
      if (session.state.try_lock(state) != PoisonableMutex<SessionState>::Tried::kLocked ||
          (*state)->state != "closed")
        return false;
    }
    return all_threads_finished(session);
  });
}

// A session told to stop (its account changed, a close under way) leaves
// the host within moments: its lifecycle thread ends it, its other threads
// follow, and the next reap drops it. A start that finds no room only
// because of such sessions waits for them, briefly and without the host
// lock, rather than refuse: the first terminal after a sign-out or an
// account switch is not refused for the old account's sessions.
void wait_for_winding_down_sessions(Host& host) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      auto guard = host.contents.lock();
      if (!guard) return;
      Host::Contents& contents = **guard;
      reap_closed_sessions(contents);
      if (contents.sessions.size() < contents.limit) return;
      if (std::none_of(contents.sessions.begin(), contents.sessions.end(),
                       [](const auto& entry) { return entry.second->stop_requested(); }))
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(10ms);
  }
}

// The lifecycle thread's stop: kill the tree while its leader, reaped only
// here, still holds its number, read its status (2 s at most), wake
// everyone, release blocked console I/O and close the console.
void run_terminate_path(LocalSession& session, ChildSlot& slot) {
  session.lifecycle_thread.check();
  terminate_session_job(slot);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::optional<platform::pty::ExitStatus> status;
  for (;;) {
    auto waited = slot.child->try_wait();
    if (!waited) break;
    if (*waited) {
      status = **waited;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  {
    auto state = session.state.lock();
    if (!state) return;
    if (status) {
      // A shell that ended by itself was reported when it ended.
      if ((*state)->state != "exited") set_session_exited(**state, *status);
    } else {
      set_session_error(**state, "reap_incomplete");
    }
  }
  session.request_stop();
  if (auto threads = session.threads.lock()) cancel_console_io(**threads);
  if (auto master = session.master.lock()) (*master)->reset();
  auto state = session.state.lock();
  if (!state) return;
  (*state)->live.discard();
  (*state)->state = "closed";
  flow::publish_state(**state);
}

}  // namespace

// ---- State -------------------------------------------------------------------

void set_session_exited(SessionState& state, const platform::pty::ExitStatus& status) {
  state.exit_code = status.code;
  state.exit_signal = status.signal;
  state.state = "exited";
  flow::publish_state(state);
}

void set_session_error(SessionState& state, std::string code) {
  state.error = std::move(code);
  flow::publish_state(state);
}

// ---- Host ----------------------------------------------------------------------

Host::~Host() {
  shutdown_all_sessions(*this);
}

std::unique_ptr<Host> new_session_host() {
  return std::make_unique<Host>();
}

Result<SessionHandle> start_local_session(Host& host, StartRequest request,
                                          const StartSeams& seams) {
  Binding& binding = request.binding;
  const std::uint16_t cols = request.cols;
  const std::uint16_t rows = request.rows;
  const bool remote = request.remote;
  std::optional<std::string>& connection_file = request.connection_file;
  const auto refuse = [&](std::string_view sentence) {
    remove_file_quietly(connection_file);
    return fail(std::string(sentence));
  };
  const auto injected = [&](StartStep step) { return seams.fail && seams.fail(step); };
  if (!valid_dimensions(cols, rows)) return refuse(kDimensions);

  wait_for_winding_down_sessions(host);
  auto guard = host.contents.lock();
  if (!guard) return refuse(kHostUnusable);
  Host::Contents& contents = **guard;
  reap_closed_sessions(contents);
  if (contents.sessions.size() >= contents.limit ||
      contents.started.size() >= Host::kStartedCapacity) {
    return refuse("Terminal session capacity reached. Close a session or restart the app.");
  }
  if (contents.started.contains(binding.session_id)) {
    return refuse("Terminal identity was already started; register a new session.");
  }

  // Every handle below is released in reverse order by its owner on a
  // refusal; from the spawn on, the child is also killed and reaped.
  if (injected(StartStep::open_console)) return refuse("Unable to open local PTY.");
  auto console = platform::pty::open_pseudo_terminal({rows, cols});
  if (!console) return refuse("Unable to open local PTY.");
  auto reader =
      injected(StartStep::take_reader) ? fail("injected") : console->master->take_reader();
  if (!reader) return refuse("PTY reader unavailable.");
  auto writer =
      injected(StartStep::take_writer) ? fail("injected") : console->master->take_writer();
  if (!writer) return refuse("PTY writer unavailable.");
  auto spawned =
      injected(StartStep::spawn) ? fail("injected") : console->slave->spawn(request.command);
  if (!spawned) return refuse("Unable to start local shell.");
  std::unique_ptr<platform::pty::Child> child = std::move(*spawned);
  if (seams.spawned) seams.spawned(child->pid());
  const auto refuse_with_child = [&](std::string_view sentence) {
    (void)child->kill();
    (void)child->wait();
    return refuse(sentence);
  };
  if (injected(StartStep::child_pid) || child->pid() == 0) {
    // Unlike a console without process ids, this platform still holds the
    // child here, so it is ended rather than left running.
    return refuse_with_child("Local shell PID unavailable.");
  }
  const std::uint32_t pid = child->pid();
  auto job =
      injected(StartStep::create_job) ? fail("injected") : platform::pty::create_process_job();
  if (!job) return refuse_with_child("Unable to create terminal process job.");
  // The job kills its tree when released (the process group and session
  // leader make it so), so there is no separate limit to set; the step is
  // kept for its failure seam.
  if (injected(StartStep::limit_job)) {
    job->reset();
    return refuse_with_child("Unable to contain terminal process tree.");
  }
  if (injected(StartStep::child_handle)) {
    job->reset();
    return refuse_with_child("Missing child handle.");
  }
  if (injected(StartStep::assign_job) || !(*job)->assign(*child)) {
    job->reset();
    return refuse_with_child("Unable to contain terminal process tree.");
  }
  console->slave.reset();

  if (seams.wrap_child) child = seams.wrap_child(std::move(child));
  auto input = std::make_shared<InputQueue>();
  auto slot = std::make_shared<PoisonableMutex<ChildSlot>>(
      std::in_place, ChildSlot{std::move(child), std::move(*job)});
  std::unique_ptr<platform::pty::PtyReader> console_reader = std::move(*reader);
  if (seams.wrap_reader) console_reader = seams.wrap_reader(std::move(console_reader));
  if (seams.wrap_writer) *writer = seams.wrap_writer(std::move(*writer));
  auto reader_canceller = console_reader->canceller();
  auto writer_canceller = (*writer)->canceller();
  auto session = std::make_shared<LocalSession>(binding, std::move(request.account), pid, remote,
                                                std::move(connection_file), cols, rows,
                                                std::move(console->master), input, slot);
  // From here the record owns the connection file.
  connection_file.reset();

  std::shared_ptr<ScreenWorker> screen;
  if (auto state = session->state.lock()) screen = (*state)->screen;
  if (!screen) return refuse(kUnusable);
  {
    auto threads = session->threads.lock();
    if (!threads) return refuse(kUnusable);
    // A thread that could not start: the others end on `closed`; the tree
    // is killed and the shell reaped, and the screen's worker joined,
    // before the refusal. A reader still running draws on its own thread.
    const auto abandon = [&](std::string_view sentence) {
      session->request_stop();
      cancel_console_io(**threads);
      auto held = slot->lock_through_poison();
      terminate_session_job(*held);
      (void)held->child->wait();
      screen->stop();
      return refuse(sentence);
    };
    auto started_screen = injected(StartStep::start_screen)
                              ? Result<void>(fail("injected"))
                              : screen->start("terminal-screen", seams.before_screen_draw);
    if (!started_screen) return abandon("Unable to allocate terminal worker.");
    auto started_reader =
        injected(StartStep::start_reader)
            ? Result<SessionThread>(fail("injected"))
            : start_thread("terminal-reader", reader_canceller,
                           [session, reader = std::move(console_reader)]() mutable {
                             pty_reader_loop(std::move(session), std::move(reader));
                           });
    if (!started_reader) return abandon("Unable to allocate terminal worker.");
    push_session_thread(**threads, std::move(*started_reader));
    auto started_writer =
        injected(StartStep::start_writer)
            ? Result<SessionThread>(fail("injected"))
            : start_thread("terminal-writer", writer_canceller,
                           [session, writer = std::move(*writer), input]() mutable {
                             pty_writer_loop(std::move(session), std::move(writer),
                                             std::move(input));
                           });
    if (!started_writer) return abandon("Unable to allocate terminal worker.");
    push_session_thread(**threads, std::move(*started_writer));
    auto started_lifecycle =
        injected(StartStep::start_lifecycle)
            ? Result<SessionThread>(fail("injected"))
            : start_thread("terminal-lifecycle", nullptr, [session, slot]() mutable {
                session_lifecycle_loop(std::move(session), std::move(slot));
              });
    if (!started_lifecycle) return abandon("Unable to allocate terminal lifecycle worker.");
    push_session_thread(**threads, std::move(*started_lifecycle));
  }

  contents.started.insert(binding.session_id);
  contents.sessions.insert_or_assign(binding.session_id, session);
  return session;
}

Result<SessionHandle> lookup_owned_session(Host& host, const Binding& binding,
                                           std::uint64_t account_generation) {
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  const auto found = (*guard)->sessions.find(binding.session_id);
  if (found == (*guard)->sessions.end()) return fail(std::string(kOwnership));
  const LocalSession& session = *found->second;
  if (!same_identity(session.binding(), binding) ||
      session.binding().account_generation != account_generation || !session.account_current()) {
    return fail(std::string(kOwnership));
  }
  return found->second;
}

namespace {

Result<SessionHandle> resolve_in(const Host::Contents& contents, const SessionReference& reference,
                                 std::uint64_t account_generation) {
  const auto found = contents.sessions.find(reference.session_id);
  if (found == contents.sessions.end()) return fail(std::string(kOwnership));
  const LocalSession& session = *found->second;
  const Binding& binding = session.binding();
  if (binding.origin != reference.origin || binding.tenant_id != reference.scope.tenant_id ||
      binding.workspace_id != reference.scope.workspace_id ||
      binding.device_id != reference.device_id ||
      binding.account_generation != account_generation || !session.account_current()) {
    return fail(std::string(kOwnership));
  }
  return found->second;
}

}  // namespace

Result<SessionHandle> resolve_control_session(Host& host, const SessionReference& reference,
                                              std::uint64_t account_generation) {
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  return resolve_in(**guard, reference, account_generation);
}

std::optional<Result<SessionHandle>> try_resolve_control_session(Host& host,
                                                                 const SessionReference& reference,
                                                                 std::uint64_t account_generation) {
  std::optional<PoisonableMutex<Host::Contents>::Guard> guard;
  switch (host.contents.try_lock(guard)) {
    case PoisonableMutex<Host::Contents>::Tried::kBusy:
      return std::nullopt;
    case PoisonableMutex<Host::Contents>::Tried::kPoisoned:
      return Result<SessionHandle>(fail(std::string(kHostUnusable)));
    case PoisonableMutex<Host::Contents>::Tried::kLocked:
      break;
  }
  return resolve_in(**guard, reference, account_generation);
}

Result<void> close_session(Host& host, const Binding& binding, std::uint64_t account_generation,
                           std::string_view attachment_id) {
  const SessionHandle session = TRY(lookup_owned_session(host, binding, account_generation));
  {
    auto state = session->state.lock();
    if (!state) return fail(std::string(kUnusable));
    TRY(ipc::require_writable_attachment(**state, attachment_id));
    session->request_stop();
  }
  TRY(shutdown_session(*session));
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  const auto found = (*guard)->sessions.find(binding.session_id);
  if (found != (*guard)->sessions.end() && found->second == session) {
    (*guard)->sessions.erase(found);
  }
  return {};
}

Result<SessionLimits> read_session_limits(Host& host) {
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  return SessionLimits{(*guard)->limit, (*guard)->sessions.size()};
}

namespace {

// The sessions `admits` chooses, picked under the host lock and handed back
// after it, so that their states are taken without it: a session's state may
// be held for seconds (its output waiting for the recording store), and the
// host lock is every terminal's. The host lock alone decides the choice: a
// session started after it is not chosen, and one dropped after it is still
// handed back, alive through its handle.
template <class Admits>
Result<std::vector<std::pair<std::string, SessionHandle>>> choose_sessions(Host& host,
                                                                           const Admits& admits) {
  std::vector<std::pair<std::string, SessionHandle>> chosen;
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  for (const auto& [id, session] : (*guard)->sessions) {
    if (admits(*session)) chosen.emplace_back(id, session);
  }
  return chosen;
}

}  // namespace

Result<std::vector<std::pair<std::string, Diagnostics>>> list_scope_sessions(
    Host& host, std::string_view origin, std::string_view tenant_id, std::string_view workspace_id,
    std::uint64_t account_generation) {
  const auto chosen = TRY(choose_sessions(host, [&](const LocalSession& session) {
    const Binding& binding = session.binding();
    return binding.origin == origin && binding.tenant_id == tenant_id &&
           binding.workspace_id == workspace_id &&
           binding.account_generation == account_generation && session.account_current();
  }));
  std::vector<std::pair<std::string, Diagnostics>> listed;
  for (const auto& [id, session] : chosen) {
    auto state = session->state.lock();
    if (!state) return fail(std::string(kUnusable));
    listed.emplace_back(id, snapshot_session_state(**state));
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return listed;
}

Result<void> set_session_limit(Host& host, std::uint64_t limit) {
  if (limit == 0 || limit > Host::kMaxSessionLimit) {
    return fail("Terminal session limit must be 1\u201350.");
  }
  auto guard = host.contents.lock();
  if (!guard) return fail(std::string(kHostUnusable));
  if (limit < (*guard)->sessions.size()) {
    return fail("Close sessions before lowering the terminal limit.");
  }
  (*guard)->limit = static_cast<std::size_t>(limit);
  return {};
}

void set_live_reader(Host& host) {
  // Every session held when the change is asked loses its capture; one that
  // starts after it has none to lose. Waiting here for a session whose state
  // its reader holds delays this change only, never another terminal.
  const auto chosen = choose_sessions(host, [](const LocalSession&) { return true; });
  if (!chosen) return;
  for (const auto& entry : *chosen) set_live_capture_state(*entry.second);
}

void set_live_capture_state(LocalSession& session) {
  if (auto state = session.state.lock()) (*state)->live.drop_capture();
}

void shutdown_all_sessions(Host& host) {
  host.shutdown_count_.fetch_add(1);
  std::unordered_map<std::string, SessionHandle> taken;
  {
    // Exit goes ahead even through a poisoned host lock.
    auto guard = host.contents.lock_through_poison();
    taken.swap(guard->sessions);
  }
  // Every session is told to stop before the first wait, so the waits
  // overlap with every session's own wind-down.
  for (const auto& entry : taken) entry.second->request_stop();
  for (const auto& entry : taken) (void)shutdown_session(*entry.second);
}

// ---- Live analysis sources --------------------------------------------------

namespace {

constexpr std::string_view kNativeShellRequired = "Current running native local shell required.";
constexpr std::string_view kLiveNeedsNativeShell =
    "Live local analysis requires a native local shell.";
constexpr std::string_view kChangedOrClosed = "Terminal account/session changed or closed.";
constexpr std::string_view kChangedDuringCapture =
    "Terminal account/session changed during capture.";
constexpr std::string_view kChangedDuringReread = "Terminal account/session changed during reread.";

bool session_gone(const LocalSession& session) {
  return !session.account_current() || session.closed.load();
}

// `read` on the session's state, with its state lock held, for a native
// shell still open under its account before and after; one that is gone
// drops its live capture (`changed_during` when it went during the read).
template <class T, class Read>
Result<T> read_live_gated(LocalSession& session, std::string_view changed_during, Read read) {
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  if (session.remote()) return fail(std::string(kLiveNeedsNativeShell));
  if (session_gone(session)) {
    (*state)->live.drop_capture();
    return fail(std::string(kChangedOrClosed));
  }
  T value = TRY(read(**state));
  if (session_gone(session)) {
    (*state)->live.drop_capture();
    return fail(std::string(changed_during));
  }
  return value;
}

}  // namespace

Result<Diagnostics> require_running_native_shell(LocalSession& session,
                                                 std::string_view attachment_id) {
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  TRY(ipc::require_writable_attachment(**state, attachment_id));
  Diagnostics diagnostics = snapshot_session_state(**state);
  if (session_gone(session) || session.remote() || (*state)->state != "running" || (*state)->error)
    return fail(std::string(kNativeShellRequired));
  return diagnostics;
}

Result<Diagnostics> owned_session_by_binding(SessionHandle session,
                                             std::string_view attachment_id) {
  const SessionHandle held = std::move(session);
  return require_running_native_shell(*held, attachment_id);
}

Result<std::string> take_live_capture(LocalSession& session, std::string_view attachment_id) {
  return read_live_gated<std::string>(session, kChangedDuringCapture, [&](SessionState& state) {
    return ipc::read_attached_live_output(state, session.binding(), attachment_id);
  });
}

Result<context_live::LiveProjection> reread_live_source(LocalSession& session,
                                                        std::string_view live_capture_id) {
  return read_live_gated<context_live::LiveProjection>(
      session, kChangedDuringReread, [&](SessionState& state) {
        return flow::read_live_output_gate(state, session.binding(), live_capture_id);
      });
}

// ---- Session operations ----------------------------------------------------

bool all_threads_finished(LocalSession& session) {
  auto threads = session.threads.lock_through_poison();
  return threads_finished(*threads);
}

void push_session_thread(std::vector<SessionThread>& list, SessionThread handle) {
  list.push_back(std::move(handle));
}

Result<void> shutdown_session(LocalSession& session) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      auto threads = session.threads.lock_through_poison();
      if (threads_finished(*threads)) break;
      cancel_console_io(*threads);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (auto state = session.state.lock()) set_session_error(**state, "shutdown_incomplete");
      return fail("Terminal shutdown incomplete; process outcome is unknown.");
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<SessionThread> finished;
  finished.swap(*session.threads.lock_through_poison());
  for (SessionThread& thread : finished) {
    if (thread.thread.joinable()) thread.thread.join();
  }
  // The reader, the one thread that queues chunks, has ended: the screens
  // draw what they hold and their workers end with the session's threads.
  std::shared_ptr<ScreenWorker> screen = session.state.lock_through_poison()->screen;
  screen->stop();
  session.recording.lock_through_poison()->stop_screen();
  return {};
}

Result<void> write_session_input(LocalSession& session, std::string_view attachment_id,
                                 std::span<const std::uint8_t> bytes) {
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  return write_session_input(session, **state, attachment_id, bytes);
}

Result<void> write_session_input(LocalSession& session, SessionState& state,
                                 std::string_view attachment_id,
                                 std::span<const std::uint8_t> bytes) {
  TRY(ipc::require_writable_attachment(state, attachment_id));
  if (session.stop_requested()) return fail(std::string(kClosedOrChanged));
  if (bytes.empty() || bytes.size() > 16384) {
    return fail("Terminal input must be 1\u201316384 bytes.");
  }
  if (!session.input->try_send(SecretBytes(bytes.begin(), bytes.end()))) {
    return fail("Terminal input is backpressured; retry after drain.");
  }
  return {};
}

Result<void> resize_session(LocalSession& session, std::string_view attachment_id,
                            std::uint16_t cols, std::uint16_t rows) {
  if (!valid_dimensions(cols, rows)) return fail(std::string(kDimensions));
  auto recorder = session.recording.lock();
  if (!recorder) return fail(std::string(kUnusable));
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  auto master = session.master.lock();
  if (!master) return fail(std::string(kUnusable));
  return resize_session(session, {**recorder, **state, **master}, attachment_id, cols, rows);
}

Result<void> resize_session(LocalSession& session, const ResizeLocks& held,
                            std::string_view attachment_id, std::uint16_t cols,
                            std::uint16_t rows) {
  if (!valid_dimensions(cols, rows)) return fail(std::string(kDimensions));
  TRY(ipc::require_writable_attachment(held.state, attachment_id));
  if (session.stop_requested()) return fail(std::string(kClosedOrChanged));
  if (!held.master) return fail("Terminal is closed.");
  if (!held.master->resize({rows, cols})) return fail("Unable to resize terminal.");
  held.recorder.resize(rows, cols);
  held.state.screen->resize(rows, cols);
  return {};
}

Result<Snapshot> snapshot_screen(LocalSession& session) {
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  return snapshot_screen(**state);
}

Snapshot snapshot_screen(SessionState& state) {
  return state.screen->snapshot(state.sequence, state.accepted_bytes);
}

Result<Diagnostics> snapshot_session_state(LocalSession& session) {
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  return snapshot_session_state(**state);
}

// ---- Recording control -----------------------------------------------------

void refresh_recording_status(const capture_runtime::SessionRecorder& recorder,
                              SessionState& state) {
  const std::string_view text = recorder.state_text();
  if (state.recording == text) return;
  state.recording = text;
  flow::publish_state(state);
}

namespace {

enum class RecordingStep : std::uint8_t { start, pause, resume, stop };

// The frame of the four operations; `step` runs on the recorder with both
// locks held.
template <class Step>
Result<void> run_recording_step(LocalSession& session, std::string_view attachment_id,
                                RecordingStep kind, Step step) {
  auto recorder = session.recording.lock();
  if (!recorder) return fail(std::string(kUnusable));
  auto state = session.state.lock();
  if (!state) return fail(std::string(kUnusable));
  TRY(ipc::require_writable_attachment(**state, attachment_id));
  if (kind != RecordingStep::stop && session.stop_requested())
    return fail(std::string(kClosedOrChanged));
  // A resume of a recording that is not paused is refused before it
  // touches anything: nothing went wrong with the recording, so it is no
  // reason to stop the user's shell.
  if (kind == RecordingStep::resume && !(*recorder)->resumable())
    return fail("Recording is not paused.");
  Result<void> outcome = step(**recorder, **state);
  if (kind == RecordingStep::start || kind == RecordingStep::pause) {
    if (outcome) refresh_recording_status(**recorder, **state);
    return outcome;
  }
  refresh_recording_status(**recorder, **state);
  if (!outcome) {
    set_session_error(**state, "capture_failed");
    session.request_stop();
  }
  return outcome;
}

}  // namespace

Result<void> start_recording(LocalSession& session, std::string_view attachment_id,
                             std::filesystem::path path, SecretBytes scope_key,
                             std::uint64_t quota_bytes, std::string recording_id,
                             const platform::file_io::FileIo& files) {
  return run_recording_step(
      session, attachment_id, RecordingStep::start,
      [&](capture_runtime::SessionRecorder& recorder, SessionState& state) {
        const auto [cols, rows] = state.screen->read(
            [](const ScreenModel& screen) { return std::pair(screen.cols(), screen.rows()); });
        return recorder.arm(std::move(path), std::move(scope_key), quota_bytes,
                            std::move(recording_id), cols, rows, files);
      });
}

Result<void> pause_recording(LocalSession& session, std::string_view attachment_id) {
  return run_recording_step(
      session, attachment_id, RecordingStep::pause,
      [](capture_runtime::SessionRecorder& recorder, SessionState&) { return recorder.pause(); });
}

Result<void> resume_recording(LocalSession& session, std::string_view attachment_id) {
  return run_recording_step(
      session, attachment_id, RecordingStep::resume,
      [](capture_runtime::SessionRecorder& recorder, SessionState&) { return recorder.resume(); });
}

Result<void> stop_recording(LocalSession& session, std::string_view attachment_id) {
  return run_recording_step(
      session, attachment_id, RecordingStep::stop,
      [](capture_runtime::SessionRecorder& recorder, SessionState&) { return recorder.finish(); });
}

// ---- Thread bodies ---------------------------------------------------------

void pty_reader_loop(SessionHandle session, std::unique_ptr<platform::pty::PtyReader> reader) {
  session->reader_thread.bind_to_current_thread();
  std::array<std::uint8_t, flow::kReadChunk> buffer;
  std::shared_ptr<ScreenWorker> screen;
  {
    auto state = session->state.lock();
    if (!state) return;
    screen = (*state)->screen;
  }
  // When a consumer (the view, the screen) last held the output back.
  std::optional<std::chrono::steady_clock::time_point> held_back;
  for (;;) {
    if (session->stop_requested()) break;
    bool waited = false;
    {
      auto state = session->state.lock();
      if (!state) return;
      // Woken by acks, attach, detach and stops; the 50 ms step covers an
      // account change, which notifies no one.
      while (flow::output_blocked(**state) && !session->stop_requested()) {
        waited = true;
        state->wait_for(session->wakeup, 50ms);
      }
    }
    // A screen that lags holds the reader back here, without the session's
    // locks, so acks and controls go on meanwhile.
    while (!screen->wait_for_room(50ms) && !session->stop_requested()) {
      waited = true;
    }
    if (session->stop_requested()) break;
    // Output held back by a consumer costs that consumer per chunk: while
    // one did so lately, a program that writes a line at a time is read in
    // larger chunks.
    const auto now = std::chrono::steady_clock::now();
    if (waited) held_back = now;
    reader->set_gathering(held_back && now - *held_back < kGatherAfterHeldBack);
    session->reader_thread.check();
    const IoResult result = reader->read(buffer);
    if (result.status == IoStatus::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (result.status == IoStatus::interrupted || result.status == IoStatus::cancelled) continue;
    if (result.status == IoStatus::end_of_output) break;
    if (result.status == IoStatus::failed) {
      if (!session->stop_requested()) {
        auto state = session->state.lock();
        if (!state) return;
        set_session_error(**state, "read_failed");
      }
      break;
    }
    if (result.bytes == 0) continue;
    if (session->stop_requested()) break;
    Result<void> accepted;
    {
      auto recorder = session->recording.lock();
      if (!recorder) return;
      auto state = session->state.lock();
      if (!state) return;
      accepted = flow::accept_output(**state, std::span(buffer.data(), result.bytes), **recorder);
      refresh_recording_status(**recorder, **state);
    }
    if (!accepted) {
      session->request_stop();
      break;
    }
  }
  auto recorder = session->recording.lock();
  if (!recorder) return;
  if (!session->stop_requested()) (void)(*recorder)->finish();
  auto state = session->state.lock();
  if (!state) return;
  refresh_recording_status(**recorder, **state);
  session->reader_thread.check();
  (*state)->reader_done = true;
  flow::publish_state(**state);
}

void pty_writer_loop(SessionHandle session, std::unique_ptr<platform::pty::PtyWriter> writer,
                     std::shared_ptr<InputQueue> input) {
  session->writer_thread.bind_to_current_thread();
  while (!session->stop_requested()) {
    std::optional<SecretBytes> message = input->receive(25ms);
    if (!message) continue;
    std::size_t written = 0;
    bool failed = false;
    // A console with no room is a program that is not reading yet (a paste
    // into `sleep`, type-ahead into a build): its input side here holds only
    // a few kilobytes. The rest of the message waits for room as long as the
    // session lives; a stop ends the wait at once, since every stop cancels
    // the writer's console I/O, and the 25 ms step covers the rest.
    while (written < message->size() && !session->stop_requested()) {
      session->writer_thread.check();
      const IoResult result = writer->write(std::span(*message).subspan(written), 25ms);
      if (result.status == IoStatus::transferred) {
        if (result.bytes == 0) {
          failed = true;
          break;
        }
        written += result.bytes;
      } else if (result.status != IoStatus::would_block && result.status != IoStatus::interrupted &&
                 result.status != IoStatus::cancelled) {
        failed = true;
        break;
      }
    }
    if (failed) {
      if (auto state = session->state.lock()) set_session_error(**state, "write_failed");
      session->request_stop();
    }
    // The message is released here and its bytes wiped.
  }
  input->close();
}

void session_lifecycle_loop(SessionHandle session,
                            std::shared_ptr<PoisonableMutex<ChildSlot>> child) {
  session->lifecycle_thread.bind_to_current_thread();
  bool exited = false;
  for (;;) {
    {
      auto slot = child->lock();
      if (!slot) return;
      if (session->stop_requested()) {
        run_terminate_path(*session, **slot);
        return;
      }
      if (!exited) {
        // Not reaped: the ended shell's zombie keeps its number, which is
        // its group's and session's, until the stop has killed what the
        // shell left in them; after the reap that number may be another's.
        auto status = (*slot)->child->ended();
        if (!status) {
          if (auto state = session->state.lock()) set_session_error(**state, "wait_failed");
          session->request_stop();
        } else if (*status) {
          // The shell ended by itself: the session stays as it is until it
          // is closed; the reader and writer go on. This thread stays to
          // end it on a stop as it ends a running one: a sign-out or an
          // account switch, which no view can close once it has happened,
          // then still kills what the shell left in its job, closes the
          // console and lets the host reap the session.
          if (auto state = session->state.lock()) set_session_exited(**state, **status);
          exited = true;
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace tessaline::terminal::session
