// The state of one local terminal session, shared by the session host, the
// output flow, the attachments and the session's own threads: the state
// under the state lock (screen, live capture, output queue, attachment slot,
// lifecycle and flow counters), the writer's input queue, the session's
// threads and the shell's child slot, and `LocalSession`, which holds them
// with the session's binding and the recorder.
//
// Lock order within one session, outermost first: the recording lock, the
// state lock, the master lock. The thread-list lock is taken alone or under
// the host lock, never with the state lock. The lifecycle thread's child
// lock encloses, one at a time, its state, thread-list and master steps. The
// input queue's lock and the screen workers' locks are leaves.
//
// Thread-safety: every member of a LocalSession may be used from any thread
// under the locks above.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/poisonable_mutex.h"
#include "common/secret.h"
#include "common/thread_check.h"
#include "platform/pty/process_job.h"
#include "platform/pty/pseudo_terminal.h"
#include "src/terminal/recording/capture_runtime.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/screen/flow_frames.h"
#include "src/terminal/screen/screen_worker.h"
#include "src/terminal/screen/session_view.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal/session/ipc_events.h"

namespace tessaline::terminal::session {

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
  SessionState(std::uint16_t cols, std::uint16_t rows)
      : screen(std::make_shared<ScreenWorker>(rows, cols)) {}

  // The screen model on its worker; never replaced. Chunks are queued to
  // it, and snapshots taken from it, under the state lock, so a snapshot
  // matches the counters below. The worker is synchronised of its own: the
  // reader waits for room in it without the state lock.
  std::shared_ptr<ScreenWorker> screen;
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

// With the state lock held: the diagnostics the view is shown.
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
// the tree when released; it asks the child's handle whether the shell was
// reaped, so it stands after the child and is released first.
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
  // Each of the session's threads binds its own as it starts; what only
  // that thread may do (read or write the console, end the reading, run
  // the stop) checks it.
  thread_check::ThreadOwner reader_thread;
  thread_check::ThreadOwner writer_thread;
  thread_check::ThreadOwner lifecycle_thread;

 private:
  Binding binding_;
  AccountHandle account_;
  std::uint32_t pid_;
  bool remote_;
  std::optional<std::string> connection_file_;
};

using SessionHandle = std::shared_ptr<LocalSession>;

// Deletes a connection or staging file, if there is one; a failure is
// ignored.
void remove_file_quietly(const std::optional<std::string>& path);

}  // namespace tessaline::terminal::session
