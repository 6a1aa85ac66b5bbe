#include "src/terminal/session/session_state.h"

#include <utility>

#include "platform/file_io.h"

namespace tessaline::terminal::session {
namespace {

capture_runtime::RecorderIdentity recorder_identity(const Binding& binding) {
  capture_runtime::RecorderIdentity identity;
  identity.origin = binding.origin;
  identity.owner_id = binding.owner_id;
  identity.tenant_id = binding.tenant_id;
  identity.workspace_id = binding.workspace_id;
  identity.session_id = binding.session_id;
  return identity;
}

}  // namespace

void remove_file_quietly(const std::optional<std::string>& path) {
  if (!path) return;
  (void)platform::file_io::system_file_io().remove_file(*path);
}

// ---- Input queue -------------------------------------------------------------

bool InputQueue::try_send(SecretBytes message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || messages_.size() >= kCapacity) return false;
    messages_.push_back(std::move(message));
  }
  available_.notify_one();
  return true;
}

std::optional<SecretBytes> InputQueue::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  SecretBytes message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void InputQueue::close() {
  std::deque<SecretBytes> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(messages_);
}

// ---- State -------------------------------------------------------------------

Diagnostics snapshot_session_state(const SessionState& state) {
  Diagnostics diagnostics;
  diagnostics.state = state.state;
  diagnostics.sequence = state.sequence;
  diagnostics.accepted_bytes = state.accepted_bytes;
  diagnostics.queued_bytes = state.queued_bytes;
  diagnostics.in_flight_bytes = state.in_flight_bytes;
  diagnostics.recording = state.recording;
  diagnostics.error = state.error;
  diagnostics.exit_code = state.exit_code;
  diagnostics.exit_signal = state.exit_signal;
  diagnostics.reader_done = state.reader_done;
  return diagnostics;
}

// ---- LocalSession ----------------------------------------------------------

LocalSession::LocalSession(Binding binding, AccountHandle account, std::uint32_t pid, bool remote,
                           std::optional<std::string> connection_file, std::uint16_t cols,
                           std::uint16_t rows, std::unique_ptr<platform::pty::PtyMaster> console,
                           std::shared_ptr<InputQueue> input_queue,
                           std::shared_ptr<PoisonableMutex<ChildSlot>> child_slot)
    : recording(std::in_place, recorder_identity(binding)),
      state(std::in_place, cols, rows),
      master(std::in_place, std::move(console)),
      input(std::move(input_queue)),
      child(std::move(child_slot)),
      binding_(std::move(binding)),
      account_(std::move(account)),
      pid_(pid),
      remote_(remote),
      connection_file_(std::move(connection_file)) {}

LocalSession::~LocalSession() {
  remove_file_quietly(connection_file_);
  // The last handle may go on one of the session's own threads, which
  // cannot join itself; threads still running end on `closed`.
  for (SessionThread& thread : *threads.lock_through_poison()) {
    if (thread.thread.joinable()) thread.thread.detach();
  }
}

void LocalSession::request_stop() {
  closed.exchange(true);
  wakeup.notify_all();
}

}  // namespace tessaline::terminal::session
