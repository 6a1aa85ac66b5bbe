// Shared pieces of the session tests: a host with a settable account
// generation, bindings, real shells, and a view that keeps every event it
// is sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "src/terminal/session/flow.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::testing {

using namespace std::chrono_literals;

inline platform::pty::Command shell_command(std::vector<std::string> arguments = {}) {
  return platform::pty::Command{
      "/bin/sh", std::move(arguments), {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}}, {}};
}

inline bool process_gone(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Waits, bounded, for `done`; generous because the machine is shared.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One event as the view kept it.
struct SeenEvent {
  std::string kind;
  session::Diagnostics diagnostics;  // state
  ipc::Attachment attachment;        // attached
  std::uint64_t sequence = 0;        // output
  std::uint64_t end_offset = 0;      // output
  std::vector<std::uint8_t> bytes;   // output
};

// A view: keeps every event; `refuse` makes its sends fail. The sender
// shares the kept events, so it may outlive the view (a session sends its
// last state events while it shuts down).
class RecordingView {
 public:
  ipc::EventSender sender() {
    return [kept = kept_](const ipc::SessionEvent& event) -> Result<void> {
      std::lock_guard lock(kept->mutex);
      if (kept->refuse) return fail("Terminal renderer detached.");
      SeenEvent seen;
      if (const auto* attached = std::get_if<ipc::AttachedEvent>(&event)) {
        seen.kind = "attached";
        seen.attachment = attached->attachment;
      } else if (const auto* state = std::get_if<ipc::StateEvent>(&event)) {
        seen.kind = "state";
        seen.diagnostics = state->diagnostics;
      } else {
        const auto& output = std::get<ipc::OutputEvent>(event);
        seen.kind = "output";
        seen.sequence = output.sequence;
        seen.end_offset = output.end_offset;
        seen.bytes.assign(output.bytes.begin(), output.bytes.end());
      }
      kept->events.push_back(std::move(seen));
      return {};
    };
  }
  void refuse(bool on) {
    std::lock_guard lock(kept_->mutex);
    kept_->refuse = on;
  }
  std::vector<SeenEvent> events() {
    std::lock_guard lock(kept_->mutex);
    return kept_->events;
  }
  std::string output_text() {
    std::lock_guard lock(kept_->mutex);
    std::string text;
    for (const SeenEvent& event : kept_->events)
      text.append(event.bytes.begin(), event.bytes.end());
    return text;
  }
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return output_text().find(needle) != std::string::npos; }, timeout);
  }
  // As the user sees it: what a shell wrote before the view attached comes
  // in the attachment's snapshot, not as output events.
  bool wait_for_screen(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
    return eventually(
        [&] {
          std::lock_guard lock(kept_->mutex);
          std::string text;
          for (const SeenEvent& event : kept_->events) {
            if (event.kind == "attached") text += event.attachment.snapshot.text;
            text.append(event.bytes.begin(), event.bytes.end());
          }
          return text.find(needle) != std::string::npos;
        },
        timeout);
  }

 private:
  struct Kept {
    std::mutex mutex;  // guards events and refuse; the session calls under its state lock
    std::vector<SeenEvent> events;
    bool refuse = false;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

class SessionTest : public ::testing::Test {
 protected:
  session::Binding binding(std::string session_id, std::string workspace = "workspace-1") {
    return session::Binding{
        "https://api.example.test", "tenant-1",      std::move(workspace), "owner-1", "device-1",
        std::move(session_id),      account_->load()};
  }
  session::SessionReference reference(const session::Binding& b) {
    session::SessionReference ref;
    ref.origin = b.origin;
    ref.scope.tenant_id = b.tenant_id;
    ref.scope.workspace_id = b.workspace_id;
    ref.device_id = b.device_id;
    ref.session_id = b.session_id;
    return ref;
  }
  Result<session::SessionHandle> start(const session::Binding& b,
                                       platform::pty::Command command = shell_command(),
                                       const session::StartSeams& seams = {},
                                       std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return session::start_local_session(host_,
                                        {.binding = b,
                                         .account = account_,
                                         .command = std::move(command),
                                         .cols = cols,
                                         .rows = rows},
                                        seams);
  }
  std::string state_of(session::LocalSession& s) {
    auto d = session::snapshot_session_state(s);
    return d ? d->state : "unusable";
  }
  void change_account() { account_->fetch_add(1); }

  std::shared_ptr<std::atomic<std::uint64_t>> account_ =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  session::Host host_;
};

}  // namespace tessaline::terminal::testing
