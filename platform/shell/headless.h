// The headless in-process shell: the same builder, managed state, command
// handler, hooks, exit prevention, channels and dialogs as the desktop
// shell, without a window system. Tests (and `tessaline --headless`) drive it
// exactly as the front end would: invoke commands from a view, destroy
// windows, request exits, script dialog answers.
//
// A channel lives while a holder (a session's attachment) keeps it: a
// channel number no view uses any more keeps nothing.
//
// Thread-safety: every driver call (invoke, destroy_window, request_exit,
// post) may come from any thread; each is queued to the event loop, which
// runs the handler and hooks on the thread that called run().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell/shell.h"

namespace tessaline::shell {

class LineRunner;
struct LineRunnerHost;

// Dialog answers a test or script gives in advance, taken in order; each
// shown dialog is recorded. With no scripted answer a dialog is dismissed.
class ScriptedDialogs final : public Dialogs {
 public:
  bool message(const MessageDialog& dialog) override;
  std::optional<bool> try_message(const MessageDialog& dialog) override;
  std::optional<ChosenLocation> pick_file(const OpenDialog& dialog) override;
  std::optional<ChosenLocation> save_file(const SaveDialog& dialog) override;

  void answer_message(bool confirm);
  // The next message dialog cannot be shown (the dialog service is gone).
  void answer_message_unavailable();
  void answer_location(std::optional<ChosenLocation> location);

  // Titles of the dialogs shown so far, in order.
  std::vector<std::string> shown() const;
  // The message dialogs shown so far, in order.
  std::vector<MessageDialog> messages_shown() const;

 private:
  std::optional<ChosenLocation> next_location(const std::string& title);

  mutable std::mutex mutex_;                  // guards the queues and shown_; a leaf lock
  std::deque<std::optional<bool>> messages_;  // nothing: the dialog cannot be shown
  std::vector<MessageDialog> messages_shown_;
  std::deque<std::optional<ChosenLocation>> locations_;
  std::vector<std::string> shown_;
};

// The longest request line the runner reads: it admits the longest valid
// request, a 16 MiB plan export as a compact byte array (up to 64 MiB).
inline constexpr std::size_t kDefaultMaxRequestLine = 80 * 1024 * 1024;

struct HeadlessOptions {
  std::size_t worker_threads = 4;
  std::size_t blocking_threads = 4;
  // The blocking pool grows to this many while every thread of it waits.
  std::size_t blocking_threads_limit = 64;
  std::size_t storage_threads = 4;
  std::size_t session_threads = 4;
  std::size_t keyring_threads = 4;
  std::size_t max_request_line = kDefaultMaxRequestLine;  // bytes, newline not counted
};

class HeadlessApplication;

class HeadlessBuilder final : public Builder {
 public:
  explicit HeadlessBuilder(HeadlessOptions options = {}) : options_(options) {}
  Result<std::unique_ptr<Application>> build(AppContext context) override;

 private:
  HeadlessOptions options_;
};

class HeadlessApplication final : public Application {
 public:
  struct Parts;
  explicit HeadlessApplication(std::shared_ptr<Parts> parts);
  ~HeadlessApplication() override;

  AppHandle handle() override;
  int run(RunEventCallback on_run_event) override;
  // With serve_lines: no more lines are read (one only partly received is
  // dropped), and the runner ends as at the end of its input, once every
  // call is answered or its drain time is over (LineRunner::close).
  // Without it: window "main" goes and exit 0 is requested.
  void close_session(std::function<void()> release = {}) override;

  // ---- Driving it, from any thread --------------------------------------
  // Queues a call from the view `webview_label` of window `window_label`
  // (nothing: a view without a window); the answer reaches `responder`.
  void invoke(std::string command, InvokePayload payload, std::optional<std::string> window_label,
              Responder responder);
  void destroy_window(std::string label);
  void window_event(std::string label, WindowEventKind kind);
  void request_exit(int status);
  // True once the event loop has ended.
  bool has_exited() const;
  // Runs `job` on the event loop thread.
  void post(std::function<void()> job);
  ScriptedDialogs& dialogs();
  // Opens a channel for a driver; its reference text is what a view passes.
  std::string open_channel(std::function<void(std::uint32_t, std::span<const std::uint8_t>)> sink);

  // The line runner of `tessaline --headless` (line_runner.h says its
  // protocol) on the file descriptor `input` and the stream `output`: its
  // calls are delivered on this application's loop, the plain lines its
  // direct handler has a form for on the runner's direct lane, and channels
  // that no driver opened write their messages among its answers. At end of
  // input, once every call is answered, window "main" is destroyed and exit
  // 0 is requested (exit 1 once the output cannot be written). The runner's
  // threads are owned by the application, which joins them when it is
  // destroyed; `input` stays the caller's and must outlive it.
  void serve_lines(int input, std::ostream& output);
  // The same on the descriptor `output` (standard output), which the runner
  // writes without waiting past its drain time once it is closed, and
  // writes no more once the loop has ended.
  void serve_lines(int input, int output);

 private:
  LineRunnerHost runner_host();
  void start_runner(std::unique_ptr<LineRunner> runner);

  std::shared_ptr<Parts> parts_;
};

}  // namespace tessaline::shell
