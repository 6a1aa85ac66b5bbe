#include "platform/shell/headless.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/thread_check.h"
#include "platform/shell/exit_request.h"
#include "platform/shell/line_runner.h"

namespace tessaline::shell {

// ---- ScriptedDialogs ----------------------------------------------------

bool ScriptedDialogs::message(const MessageDialog& dialog) {
  return try_message(dialog).value_or(false);
}

std::optional<bool> ScriptedDialogs::try_message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  if (!messages_.empty() && !messages_.front()) {
    messages_.pop_front();
    return std::nullopt;
  }
  shown_.push_back(dialog.title);
  messages_shown_.push_back(dialog);
  if (messages_.empty()) return false;
  const bool answer = *messages_.front();
  messages_.pop_front();
  return answer;
}

void ScriptedDialogs::answer_message_unavailable() {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::nullopt);
}

std::vector<MessageDialog> ScriptedDialogs::messages_shown() const {
  std::lock_guard lock(mutex_);
  return messages_shown_;
}

std::optional<ChosenLocation> ScriptedDialogs::next_location(const std::string& title) {
  std::lock_guard lock(mutex_);
  shown_.push_back(title);
  if (locations_.empty()) return std::nullopt;
  auto answer = std::move(locations_.front());
  locations_.pop_front();
  return answer;
}

std::optional<ChosenLocation> ScriptedDialogs::pick_file(const OpenDialog& dialog) {
  return next_location(dialog.title);
}

std::optional<ChosenLocation> ScriptedDialogs::save_file(const SaveDialog& dialog) {
  return next_location(dialog.title);
}

void ScriptedDialogs::answer_message(bool confirm) {
  std::lock_guard lock(mutex_);
  messages_.push_back(confirm);
}

void ScriptedDialogs::answer_location(std::optional<ChosenLocation> location) {
  std::lock_guard lock(mutex_);
  locations_.push_back(std::move(location));
}

std::vector<std::string> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// ---- The application core -----------------------------------------------

namespace {

class ChannelRegistry;

class HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(std::uint32_t id, ChannelSink sink, std::weak_ptr<ChannelRegistry> registry)
      : id_(id), sink_(std::move(sink)), registry_(std::move(registry)) {}
  ~HeadlessChannel() override;
  std::uint32_t id() const override { return id_; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    sink_(id_, message);
    return {};
  }

 private:
  std::uint32_t id_;
  ChannelSink sink_;
  std::weak_ptr<ChannelRegistry> registry_;
};

// The channels views name by number. A channel lives while something holds
// it (a session's attachment); the registry keeps only a weak reference,
// which the channel's end removes, so a number no view uses any more keeps
// nothing however many numbers come and go. A driver's channel
// (open_channel) keeps its sink under its number: a later lookup of the
// number gets a channel to the same sink.
class ChannelRegistry : public std::enable_shared_from_this<ChannelRegistry> {
 public:
  Result<std::shared_ptr<Channel>> find_or_make(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = live_.find(id);
    if (found != live_.end()) {
      if (auto live = found->second.lock()) return std::shared_ptr<Channel>(std::move(live));
    }
    const auto opened = opened_.find(id);
    const ChannelSink& sink = opened != opened_.end() ? opened->second : default_sink_;
    if (!sink) return fail("invalid channel reference");
    auto made = std::make_shared<HeadlessChannel>(id, sink, weak_from_this());
    live_.insert_or_assign(id, made);
    return std::shared_ptr<Channel>(std::move(made));
  }
  std::uint32_t open(ChannelSink sink) {
    std::lock_guard lock(mutex_);
    const std::uint32_t id = next_id_++;
    opened_.emplace(id, std::move(sink));
    return id;
  }
  void set_default_sink(ChannelSink sink) {
    std::lock_guard lock(mutex_);
    default_sink_ = std::move(sink);
  }
  // The channel of the number has ended; a newer one of the same number
  // stays.
  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = live_.find(id);
    if (found != live_.end() && found->second.expired()) live_.erase(found);
  }

 private:
  // A channel never ends while it is held: find_or_make hands its reference
  // out before the lock goes.
  std::mutex mutex_;  // guards every member below; a leaf lock
  std::map<std::uint32_t, std::weak_ptr<HeadlessChannel>> live_;
  std::map<std::uint32_t, ChannelSink> opened_;  // the drivers' channels
  std::uint32_t next_id_ = 1;
  ChannelSink default_sink_;  // the line runner's; empty without one
};

HeadlessChannel::~HeadlessChannel() {
  if (auto registry = registry_.lock()) registry->forget(id_);
}

}  // namespace

struct HeadlessApplication::Parts final : AppCore {
  explicit Parts(HeadlessOptions options)
      : runtime_({.worker_threads = options.worker_threads,
                  .blocking_threads = options.blocking_threads,
                  .blocking_threads_limit = options.blocking_threads_limit,
                  .storage_threads = options.storage_threads,
                  .session_threads = options.session_threads,
                  .keyring_threads = options.keyring_threads}),
        max_request_line_(options.max_request_line) {}

  void request_exit(int status) override {
    post([this, status] { exit_request(status); });
  }
  Runtime& runtime() override { return runtime_; }
  Dialogs& dialogs() override { return dialogs_; }
  Result<std::shared_ptr<Channel>> channel(std::string_view reference) override {
    const auto parsed = parse_channel_reference(reference);
    if (!parsed) return fail("invalid channel reference");
    return channels_->find_or_make(*parsed);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(queue_mutex_);
      if (loop_ended_) return;
      queue_.push_back(std::move(job));
    }
    queue_ready_.notify_one();
  }

  // Loop thread only.
  void exit_request(int status) {
    loop_thread_.check();
    (void)run_exit_request(on_run_event_, handle_, exit_, status);
  }

  void deliver(Invoke call) {
    deliver_invoke(context, registered.handler, handle_, std::move(call));
  }

  // A call read in place, answered on the calling thread (the line
  // runner's direct lane) while the loop still takes calls (once it has
  // ended, the general way drops the call as it drops every other).
  DirectAnswer deliver_direct_call(const DirectCall& call, std::string& value) {
    {
      std::lock_guard lock(queue_mutex_);
      if (loop_ended_) return DirectAnswer::kNotTaken;
    }
    return deliver_direct(context, registered.direct_handler, handle_, call, value);
  }

  void window_event(std::string label, WindowEventKind kind) {
    post([this, label = std::move(label), kind] {
      for (auto& hook : registered.window_hooks) hook(handle_, Window{label}, WindowEvent{kind});
    });
  }

  // The end of the line runner's session: window "main" goes, then the exit.
  // The first end counts (a failed write, then the end of input).
  void end_session(int status) {
    if (session_ended_.exchange(true)) return;
    window_event("main", WindowEventKind::kDestroyed);
    request_exit(status);
  }

  Runtime runtime_;
  ScriptedDialogs dialogs_;
  AppHandle handle_;
  // Of the registered parts (AppCore), the direct handler is called on the
  // line runner's direct lane and its takes are asked on the line reader's
  // thread; the rest run on the loop.
  RunEventCallback on_run_event_;

  std::mutex queue_mutex_;  // guards queue_ and loop_ended_; taken before no other lock
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;

  // Loop thread only.
  ExitState exit_;

  const std::shared_ptr<ChannelRegistry> channels_ = std::make_shared<ChannelRegistry>();

  thread_check::ThreadOwner loop_thread_;  // bound as run() starts
  const std::size_t max_request_line_;
  std::atomic<bool> session_ended_ = false;
  // Set by serve_lines(), which starts it; close_session() closes it from
  // any thread; the application's destructor ends it.
  std::mutex runner_mutex_;  // guards line_runner_; a leaf lock
  std::unique_ptr<LineRunner> line_runner_;
};

Result<std::unique_ptr<Application>> HeadlessBuilder::build(AppContext context) {
  auto parts = std::make_shared<HeadlessApplication::Parts>(options_);
  hand_over(std::move(context), *parts);
  return std::unique_ptr<Application>(new HeadlessApplication(std::move(parts)));
}

HeadlessApplication::HeadlessApplication(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {
  // The handle holds the core without owning the application object.
  parts_->handle_ = AppHandle(parts_);
}

HeadlessApplication::~HeadlessApplication() {
  {
    std::lock_guard lock(parts_->queue_mutex_);
    parts_->loop_ended_ = true;
  }
  parts_->runtime_.shutdown();
  std::unique_ptr<LineRunner> runner;
  {
    std::lock_guard lock(parts_->runner_mutex_);
    runner = std::move(parts_->line_runner_);
  }
  // Joins the line reader.
  runner.reset();
  // Break the cycle core -> handle -> core.
  parts_->handle_ = AppHandle();
}

AppHandle HeadlessApplication::handle() {
  return parts_->handle_;
}

int HeadlessApplication::run(RunEventCallback on_run_event) {
  Parts& p = *parts_;
  p.loop_thread_.bind_to_current_thread();
  p.on_run_event_ = std::move(on_run_event);
  if (auto setup = p.registered.setup(p.handle_); !setup) {
    std::fprintf(stderr, "tessaline: setup failed: %s\n", setup.error().message.c_str());
    return 101;
  }
  RunEvent ready{RunEvent::Kind::kReady, 0, nullptr};
  p.on_run_event_(p.handle_, ready);
  while (!p.exit_.done) {
    std::function<void()> job;
    {
      std::unique_lock lock(p.queue_mutex_);
      p.queue_ready_.wait(lock, [&] { return !p.queue_.empty(); });
      job = std::move(p.queue_.front());
      p.queue_.pop_front();
    }
    job();
  }
  {
    std::lock_guard lock(p.queue_mutex_);
    p.loop_ended_ = true;
    p.queue_.clear();
  }
  // The line reader may still wait for input when the exit came from
  // elsewhere; the application's destructor joins it. Nothing more is
  // written to a descriptor (a writer the client still holds up is let go,
  // as the process ends next), and an exit that would say success says
  // instead that output was lost on the way, the shutdown's included.
  bool lost = false;
  {
    std::lock_guard lock(p.runner_mutex_);
    if (p.line_runner_) lost = p.line_runner_->stop_writing();
  }
  return lost && p.exit_.status == 0 ? 1 : p.exit_.status;
}

void HeadlessApplication::invoke(std::string command, InvokePayload payload,
                                 std::optional<std::string> window_label, Responder responder) {
  Invoke call;
  call.command = std::move(command);
  call.payload = std::move(payload);
  if (window_label) call.window = Window{*window_label};
  call.webview_label = call.window ? call.window->label : "detached";
  call.responder = std::move(responder);
  parts_->post([parts = parts_.get(), call = std::move(call)]() mutable {
    parts->deliver(std::move(call));
  });
}

void HeadlessApplication::window_event(std::string label, WindowEventKind kind) {
  parts_->window_event(std::move(label), kind);
}

void HeadlessApplication::destroy_window(std::string label) {
  window_event(std::move(label), WindowEventKind::kDestroyed);
}

void HeadlessApplication::request_exit(int status) {
  parts_->request_exit(status);
}

void HeadlessApplication::close_session(std::function<void()> release) {
  if (release) release();
  {
    std::lock_guard lock(parts_->runner_mutex_);
    if (parts_->line_runner_) {
      parts_->line_runner_->close();
      return;
    }
  }
  parts_->end_session(0);
}

void HeadlessApplication::post(std::function<void()> job) {
  parts_->post(std::move(job));
}

bool HeadlessApplication::has_exited() const {
  std::lock_guard lock(parts_->queue_mutex_);
  return parts_->loop_ended_;
}

ScriptedDialogs& HeadlessApplication::dialogs() {
  return parts_->dialogs_;
}

std::string HeadlessApplication::open_channel(ChannelSink sink) {
  const std::uint32_t id = parts_->channels_->open(std::move(sink));
  return std::string(kChannelReferencePrefix) + std::to_string(id);
}

LineRunnerHost HeadlessApplication::runner_host() {
  Parts* parts = parts_.get();
  // The reader and the lane end before the core does (the application's
  // destructor joins them); an answer may come after it is gone, so the
  // session's end holds the core weakly.
  LineRunnerHost host;
  host.deliver = [parts](Invoke call) {
    parts->post([parts, call = std::move(call)]() mutable { parts->deliver(std::move(call)); });
  };
  host.deliver_direct = [parts](const DirectCall& call, std::string& value) {
    return parts->deliver_direct_call(call, value);
  };
  host.direct_order_key = [parts](const DirectCall& call) {
    return direct_order_key(parts->registered, call);
  };
  host.end_session = [core = std::weak_ptr<Parts>(parts_)](int status) {
    if (auto held = core.lock()) held->end_session(status);
  };
  return host;
}

void HeadlessApplication::start_runner(std::unique_ptr<LineRunner> runner) {
  Parts* parts = parts_.get();
  parts->channels_->set_default_sink(runner->channel_sink());
  std::lock_guard lock(parts->runner_mutex_);
  parts->line_runner_ = std::move(runner);
  parts->line_runner_->start();
}

void HeadlessApplication::serve_lines(int input, std::ostream& output) {
  start_runner(
      std::make_unique<LineRunner>(input, output, parts_->max_request_line_, runner_host()));
}

void HeadlessApplication::serve_lines(int input, int output) {
  start_runner(
      std::make_unique<LineRunner>(input, output, parts_->max_request_line_, runner_host()));
}

}  // namespace tessaline::shell
