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
// Lock order, outermost first: the host lock; then, within one session, the
// recording lock, the state lock, the master lock. The thread-list lock is
// taken alone or under the host lock, never with the state lock. The
// lifecycle thread's child lock encloses, one at a time, its state,
// thread-list and master steps. The input queue's lock is a leaf. No session
// lock is held while the host lock is taken.
//
// Thread-safety: every operation here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"
#include "platform/pty/process_job.h"
#include "platform/pty/pseudo_terminal.h"
#include "src/terminal/capture_runtime.h"
#include "src/terminal/context_live.h"
#include "src/terminal/flow.h"
#include "src/terminal/ipc.h"
#include "src/terminal/screen.h"
#include "src/terminal/session_view.h"
#include "src/terminal/shell_command.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal::session {

// The identity a session runs under, and the desktop API client's account
// generation at which it was verified. The generation is neither part of
// the identity comparison nor of the JSON form.
struct Binding {
  std::string origin;
  std::string tenant_id;
  std::string workspace_id;
  std::string owner_id;
  std::string device_id;
  std::string session_id;
  std::uint64_t account_generation = 0;
};

// The six texts, byte for byte.
bool same_identity(const Binding& a, const Binding& b);
// {"origin", "tenant_id", "workspace_id", "owner_id", "device_id", "session_id"}.
Json serialize_binding_to_value(const Binding& binding);

// How a terminal_control call names its session; it carries no owner.
struct SessionReference {
  std::string origin;
  policy::Scope scope;
  std::string device_id;
  std::string session_id;
};

// Shared read access to the desktop API client's current account
// generation.
using AccountHandle = std::shared_ptr<const std::atomic<std::uint64_t>>;

// The writer thread's input: at most 4 messages, offered without waiting.
// Messages are typed input, wiped when released.
class InputQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  // False when the queue is full or closed; the message is then released.
  bool try_send(SecretBytes message);
  // The oldest message, waiting at most `timeout`.
  std::optional<SecretBytes> receive(std::chrono::milliseconds timeout);
  // Refuses every later message and releases the queued ones.
  void close();

 private:
  std::mutex mutex_;  // guards messages_ and closed_; a leaf lock (offered under the state lock)
  std::condition_variable available_;
  std::deque<SecretBytes> messages_;
  bool closed_ = false;
};

// A session's state, under its state lock.
struct SessionState {
  SessionState(std::uint16_t cols, std::uint16_t rows) : screen(rows, cols) {}

  ScreenModel screen;
  context_live::LiveOutputRing live;
  flow::OutputQueue queue;
  std::optional<ipc::AttachmentState> attachment;
  std::optional<std::string> error;
  std::optional<std::string> exit_signal;
  std::optional<std::uint32_t> exit_code;
  std::string state = "running";
  std::string recording = "off";
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t in_flight_bytes = 0;
  bool reader_done = false;
};

// With the state lock held; each publishes the new state to the view.
void set_session_exited(SessionState& state, const platform::pty::ExitStatus& status);
void set_session_error(SessionState& state, std::string code);
Diagnostics snapshot_session_state(const SessionState& state);

// One of the session's threads. `finished` is raised as the thread's last
// act; `canceller` (reader and writer only) releases a blocked console call.
struct SessionThread {
  std::string name;
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> finished;
  std::shared_ptr<platform::pty::IoCanceller> canceller;
};

// The shell and the job that contains its process tree. The job terminates
// the tree when released.
struct ChildSlot {
  std::unique_ptr<platform::pty::Child> child;
  std::unique_ptr<platform::pty::ProcessJob> job;
};

class LocalSession {
 public:
  LocalSession(Binding binding, AccountHandle account, std::uint32_t pid, bool remote,
               std::optional<std::string> connection_file, std::uint16_t cols, std::uint16_t rows,
               std::unique_ptr<platform::pty::PtyMaster> master, std::shared_ptr<InputQueue> input,
               std::shared_ptr<PoisonableMutex<ChildSlot>> child);
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;
  // Deletes the connection file; threads not joined by now end by
  // themselves.
  ~LocalSession();

  const Binding& binding() const { return binding_; }
  std::uint32_t pid() const { return pid_; }
  bool remote() const { return remote_; }
  // The signed-in account is still the one the session started under.
  bool account_current() const { return account_->load() == binding_.account_generation; }
  // `closed` is set or the account changed: every thread winds down.
  bool stop_requested() const { return closed.load() || !account_current(); }
  // Sets `closed` (never cleared) and wakes every waiter on `wakeup`.
  void request_stop();

  // The recorder; first of the session's locks.
  PoisonableMutex<capture_runtime::SessionRecorder> recording;
  // The state lock: after the recording lock, before the master lock.
  PoisonableMutex<SessionState> state;
  // Waited on with the state lock; notified by acks, attach, detach and
  // every setting of `closed`.
  std::condition_variable wakeup;
  // The console master, taken out (and the console closed) by the
  // lifecycle thread; last of the session's locks.
  PoisonableMutex<std::unique_ptr<platform::pty::PtyMaster>> master;
  // Reader, writer, lifecycle; never held with the state lock.
  PoisonableMutex<std::vector<SessionThread>> threads;
  std::atomic<bool> closed{false};
  std::shared_ptr<InputQueue> input;
  // The child's lock, held by the lifecycle thread for a whole pass.
  std::shared_ptr<PoisonableMutex<ChildSlot>> child;

 private:
  Binding binding_;
  AccountHandle account_;
  std::uint32_t pid_;
  bool remote_;
  std::optional<std::string> connection_file_;
};

using SessionHandle = std::shared_ptr<LocalSession>;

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
  start_reader,
  start_writer,
  start_lifecycle,
};

// Test seams of a start: `fail` makes a step fail as the platform would;
// `spawned` hears the shell's pid as soon as it exists; `wrap_reader` may
// replace the console reader the reader thread uses.
struct StartSeams {
  std::function<bool(StartStep)> fail;
  std::function<void(std::uint32_t)> spawned;
  std::function<std::unique_ptr<platform::pty::PtyReader>(
      std::unique_ptr<platform::pty::PtyReader>)>
      wrap_reader;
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

// Starts the shell of `command` on a new pseudo console of cols x rows and
// registers the session under binding.session_id. Every failed step undoes
// what was created: no process outlives a failed start.
Result<SessionHandle> start_local_session(Host& host, Binding binding, AccountHandle account,
                                          std::uint16_t cols, std::uint16_t rows,
                                          ShellCommand command,
                                          std::optional<std::string> connection_file, bool remote,
                                          const StartSeams& seams = {});

// "Terminal session ownership is unavailable." unless the session exists
// with exactly this binding under this (still current) account generation.
Result<SessionHandle> lookup_owned_session(Host& host, const Binding& binding,
                                           std::uint64_t account_generation);
// The same for a reference, which does not name the owner.
Result<SessionHandle> resolve_control_session(Host& host, const SessionReference& reference,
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
// Drops every session's live capture.
void set_live_reader(Host& host);
// Drops the session's live capture (takes its state lock).
void set_live_capture_state(LocalSession& session);
// Takes every session out, tells all of them to stop, then waits for each.
void shutdown_all_sessions(Host& host);

// ---- Session operations ---------------------------------------------------

// Waits up to 3 s (10 ms steps, cancelling blocked console I/O) for the
// three threads, then joins them; else "shutdown_incomplete".
Result<void> shutdown_session(LocalSession& session);
bool all_threads_finished(LocalSession& session);
// Queues 1 to 16384 bytes of input for the writer.
Result<void> write_session_input(LocalSession& session, std::string_view attachment_id,
                                 std::span<const std::uint8_t> bytes);
Result<void> resize_session(LocalSession& session, std::string_view attachment_id,
                            std::uint16_t cols, std::uint16_t rows);
Result<Snapshot> snapshot_screen(LocalSession& session);
Result<Diagnostics> snapshot_session_state(LocalSession& session);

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
