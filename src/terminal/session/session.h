// The session host and the local terminal sessions it holds.
//
// `Host` is the one managed state that knows which sessions exist: the open
// sessions by session id, every binding identity that ever started a
// session in this process (at most 1024, never forgotten) and the session
// limit (16 at creation, settable from 1 to 50). A session is reached only
// through the host's lookups, which also prove that the caller owns it under
// the current signed-in account.
//
// A `LocalSession` is one run of the user's shell on a pseudo console in a
// kill-on-close process job, served by three threads of its own:
// "terminal-reader" (console output into the output flow), "terminal-writer"
// (the input queue onto the console) and "terminal-lifecycle" (watches the
// shell; on a stop request it kills the job, closes the console and marks
// the session "closed"). The threads coordinate only through the session's
// locks, its `wakeup` condition variable and its `closed` flag.
//
// The screen models are drawn on workers of their own: "terminal-screen"
// for the session's screen, "capture-screen" for a recording's while it
// keeps one. The reader queues each accepted chunk to them (a full queue
// holds the reader back; nothing is dropped), and every read of a screen
// waits until its queue is drawn, so a snapshot still shows exactly the
// accepted output and never half a chunk. The workers belong to the
// session: they end and are joined after its threads (shutdown, a failed
// start), or with the session record.
//
// Lock order, outermost first: the host lock; then, within one session, the
// recording lock, the state lock, the master lock. The thread-list lock is
// taken alone or under the host lock, never with the state lock. The
// lifecycle thread's child lock encloses, one at a time, its state,
// thread-list and master steps. The input queue's lock and the screen
// workers' locks are leaves. No session lock is held while the host lock is
// taken, and none is waited for under it: a session's state may be held for
// seconds (its output waiting for the recording store) while the host lock
// is every terminal's, so the reap only tries states under it, and the
// listing and the live reader change choose their sessions under it and take
// their states after it.
//
// The session's state and `LocalSession` itself are in session_state.h.
//
// Thread-safety: every operation here may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "platform/pty/process_job.h"
#include "platform/pty/pseudo_terminal.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/screen/session_view.h"
#include "src/terminal/session/session_state.h"
#include "src/terminal/session/shell_command.h"

namespace tessaline::terminal::context_live {
struct LiveProjection;
}  // namespace tessaline::terminal::context_live

namespace tessaline::terminal::session {

// With the state lock held; each publishes the new state to the view.
void set_session_exited(SessionState& state, const platform::pty::ExitStatus& status);
void set_session_error(SessionState& state, std::string code);

// The steps of a start that can fail, in order.
enum class StartStep : std::uint8_t {
  open_console,
  take_reader,
  take_writer,
  spawn,
  child_pid,
  create_job,
  limit_job,
  child_handle,
  assign_job,
  start_screen,
  start_reader,
  start_writer,
  start_lifecycle,
};

// Test seams of a start: `fail` makes a step fail as the platform would;
// `spawned` hears the shell's pid as soon as it exists; `wrap_reader`,
// `wrap_writer` and `wrap_child` may replace the console reader and writer
// and the shell's child handle that the session's threads use (the job
// still holds the real child); `before_screen_draw` runs on the screen's
// worker before it draws each chunk.
struct StartSeams {
  std::function<bool(StartStep)> fail;
  std::function<void(std::uint32_t)> spawned;
  std::function<std::unique_ptr<platform::pty::PtyReader>(
      std::unique_ptr<platform::pty::PtyReader>)>
      wrap_reader;
  std::function<std::unique_ptr<platform::pty::PtyWriter>(
      std::unique_ptr<platform::pty::PtyWriter>)>
      wrap_writer;
  std::function<std::unique_ptr<platform::pty::Child>(std::unique_ptr<platform::pty::Child>)>
      wrap_child;
  std::function<void()> before_screen_draw;
};

class Host {
 public:
  static constexpr std::size_t kSessionLimit = 16;
  static constexpr std::size_t kMaxSessionLimit = 50;
  static constexpr std::size_t kStartedCapacity = 1024;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // How often every session was shut down (both exit paths call it).
  std::size_t shutdown_count() const noexcept { return shutdown_count_.load(); }

  struct Contents {
    std::unordered_map<std::string, SessionHandle> sessions;
    std::unordered_set<std::string> started;
    std::size_t limit = kSessionLimit;
  };
  // The host lock: taken before any session lock, never under one.
  PoisonableMutex<Contents> contents;

 private:
  friend void shutdown_all_sessions(Host& host);
  std::atomic<std::size_t> shutdown_count_{0};
};

// Cannot fail; one per process, created by start-up.
std::unique_ptr<Host> new_session_host();

// One session to start: for whom (the checked binding and the account
// state it was checked under), what it runs and on how large a console.
struct StartRequest {
  Binding binding;
  AccountHandle account;
  ShellCommand command;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // The staging file of a remote connection: deleted on a refusal, owned by
  // the session once it runs.
  std::optional<std::string> connection_file = std::nullopt;
  bool remote = false;
};

// Starts the request's shell on a new pseudo console of cols x rows and
// registers the session under binding.session_id. Every failed step undoes
// what was created: no process outlives a failed start.
Result<SessionHandle> start_local_session(Host& host, StartRequest request,
                                          const StartSeams& seams = {});

// "Terminal session ownership is unavailable." unless the session exists
// with exactly this binding under this (still current) account generation.
Result<SessionHandle> lookup_owned_session(Host& host, const Binding& binding,
                                           std::uint64_t account_generation);
// The same for a reference, which does not name the owner.
Result<SessionHandle> resolve_control_session(Host& host, const SessionReference& reference,
                                              std::uint64_t account_generation);
// The same without waiting for the host's lock: nothing while another
// thread holds it.
std::optional<Result<SessionHandle>> try_resolve_control_session(Host& host,
                                                                 const SessionReference& reference,
                                                                 std::uint64_t account_generation);
// Stops the session, waits for its threads (3 s) and removes it.
Result<void> close_session(Host& host, const Binding& binding, std::uint64_t account_generation,
                           std::string_view attachment_id);

struct SessionLimits {
  std::size_t limit = 0;
  std::size_t session_count = 0;
};
Result<SessionLimits> read_session_limits(Host& host);
// The caller's workspace sessions, sorted by session id.
Result<std::vector<std::pair<std::string, Diagnostics>>> list_scope_sessions(
    Host& host, std::string_view origin, std::string_view tenant_id, std::string_view workspace_id,
    std::uint64_t account_generation);
Result<void> set_session_limit(Host& host, std::uint64_t limit);
// Drops the live capture of every session held when it is called; it waits
// for a held session's state, without the host lock.
void set_live_reader(Host& host);
// Drops the session's live capture (takes its state lock).
void set_live_capture_state(LocalSession& session);
// Takes every session out, tells all of them to stop, then waits for each.
void shutdown_all_sessions(Host& host);

// ---- Session operations ---------------------------------------------------

// Waits up to 3 s (10 ms steps, cancelling blocked console I/O) for the
// three threads, then joins them and the screen workers; else
// "shutdown_incomplete".
Result<void> shutdown_session(LocalSession& session);
// True when every thread the session started has finished (none started
// counts as finished).
bool all_threads_finished(LocalSession& session);
// Keeps a started thread's handle in the session's list (with the
// thread-list lock held).
void push_session_thread(std::vector<SessionThread>& list, SessionThread handle);
// Queues 1 to 16384 bytes of input for the writer.
Result<void> write_session_input(LocalSession& session, std::string_view attachment_id,
                                 std::span<const std::uint8_t> bytes);
Result<void> resize_session(LocalSession& session, std::string_view attachment_id,
                            std::uint16_t cols, std::uint16_t rows);
Result<Snapshot> snapshot_screen(LocalSession& session);
Result<Diagnostics> snapshot_session_state(LocalSession& session);

// The same controls for a caller that already holds the session's locks:
// a thread that serves other sessions as well takes them without waiting
// (session_tasks), and these never take one. `state` is under the state
// lock; a resize holds the recording, state and master locks, in that order.
Result<void> write_session_input(LocalSession& session, SessionState& state,
                                 std::string_view attachment_id,
                                 std::span<const std::uint8_t> bytes);
struct ResizeLocks {
  capture_runtime::SessionRecorder& recorder;
  SessionState& state;
  std::unique_ptr<platform::pty::PtyMaster>& master;
};
Result<void> resize_session(LocalSession& session, const ResizeLocks& held,
                            std::string_view attachment_id, std::uint16_t cols, std::uint16_t rows);
Snapshot snapshot_screen(SessionState& state);

// ---- Live analysis sources --------------------------------------------------
//
// The only way the context, consent, local-AI and personal-assistant
// features read a session: whether it is the caller's current running
// native shell, a new live capture of its output, and the exact live output
// behind a capture read again now (the live sources, context/live_source,
// project and compare it). Each takes the session's state lock itself. A
// failure leaves the session running; only its live capture may be
// dropped.

// The session's diagnostics when `attachment_id` is its current writable
// attachment and it is the open, running, error-free native shell of the
// account it started under; else "Current running native local shell
// required." (or the attachment's own sentence).
Result<Diagnostics> require_running_native_shell(LocalSession& session,
                                                 std::string_view attachment_id);

// require_running_native_shell on the session a lookup found; the handle
// is released whatever the answer.
Result<Diagnostics> owned_session_by_binding(SessionHandle session, std::string_view attachment_id);

// A new live capture of the session's output through `attachment_id`
// (read-only attachments included): its id. The session must be a native
// shell, open under the account it started under, before and after the
// capture; otherwise its live capture is dropped.
Result<std::string> take_live_capture(LocalSession& session, std::string_view attachment_id);

// The session's live capture read back through its current attachment.
Result<context_live::LiveProjection> reread_live_source(LocalSession& session,
                                                        std::string_view live_capture_id);

// ---- Recording control -----------------------------------------------------

// Each takes the recording lock, then the state lock, and answers for the
// caller's attachment, which must be the session's current writable one.
// Start and pause refuse with their sentence and change nothing else; so
// does a resume of a recording that is not paused. Any other failure of a
// resume, and every failure of a stop, is a capture failure: the session's
// error becomes "capture_failed" and it stops.
// `files` (which must outlive the recording) serves the recording's writes.
Result<void> start_recording(
    LocalSession& session, std::string_view attachment_id, std::filesystem::path path,
    SecretBytes scope_key, std::uint64_t quota_bytes, std::string recording_id,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());
Result<void> pause_recording(LocalSession& session, std::string_view attachment_id);
Result<void> resume_recording(LocalSession& session, std::string_view attachment_id);
Result<void> stop_recording(LocalSession& session, std::string_view attachment_id);

// With both locks held: publishes the recorder's state text when it changed.
void refresh_recording_status(const capture_runtime::SessionRecorder& recorder,
                              SessionState& state);

// ---- Thread bodies ---------------------------------------------------------

void pty_reader_loop(SessionHandle session, std::unique_ptr<platform::pty::PtyReader> reader);
void pty_writer_loop(SessionHandle session, std::unique_ptr<platform::pty::PtyWriter> writer,
                     std::shared_ptr<InputQueue> input);
void session_lifecycle_loop(SessionHandle session,
                            std::shared_ptr<PoisonableMutex<ChildSlot>> child);

}  // namespace tessaline::terminal::session
