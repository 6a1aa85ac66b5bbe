#include "platform/shell/headless.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "common/base64.h"
#include "common/thread_check.h"
#include "platform/child_process.h"
#include "platform/shell/exit_request.h"
#include "platform/shell/in_order_lane.h"
#include "platform/shell/input_lines.h"
#include "platform/shell/json_scan.h"
#include "platform/shell/request_dialogs.h"

namespace tessaline::shell {

std::string command_not_found(std::string_view command) {
  // A plug-in key names the command after its "|".
  if (command.starts_with("plugin:")) {
    if (const std::size_t bar = command.find('|'); bar != std::string_view::npos) {
      command.remove_prefix(bar + 1);
    }
  }
  return "Command " + std::string(command) + " not found";
}

void deliver_invoke(const AppContext& context, const CommandHandler& handler, const AppHandle& app,
                    Invoke call) {
  if (context.access) {
    if (auto refused = context.access->refuse(call)) {
      call.responder.reject(Json(*refused));
      return;
    }
  }
  // A call with dialogs of its own hands the body a handle that opens them.
  const AppHandle scoped = call.dialogs ? app.with_dialogs(call.dialogs) : app;
  if (call.command.starts_with("plugin:") || !handler(scoped, call)) {
    call.responder.reject(Json(command_not_found(call.command)));
  }
}

DirectAnswer deliver_direct(const AppContext& context, const DirectHandler& handler,
                            const AppHandle& app, const DirectCall& call, std::string& value) {
  if (!handler || call.command.starts_with("plugin:")) return DirectAnswer::kNotTaken;
  if (context.access && !context.access->admits(call)) return DirectAnswer::kNotTaken;
  return handler(app, call, value);
}

std::optional<std::string_view> direct_order_key(const Registered& registered,
                                                 const DirectCall& call) {
  if (!registered.direct_handler || call.command.starts_with("plugin:")) return std::nullopt;
  if (!registered.direct_takes) return std::string_view();
  return registered.direct_takes(call);
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view reference) {
  if (!reference.starts_with(kChannelReferencePrefix)) return std::nullopt;
  std::uint32_t id = 0;
  const auto digits = reference.substr(kChannelReferencePrefix.size());
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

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

// A channel message's line, {"channel":<id>,"base64":"<message>"}, written
// straight into `out`: the base64 alphabet needs no escaping, so this is
// the text a JSON writer would give, without building a tree per message.
void write_channel_line(std::string& out, std::uint32_t id, std::span<const std::uint8_t> message) {
  static constexpr std::string_view kOpen = R"({"channel":)";
  static constexpr std::string_view kMiddle = R"(,"base64":")";
  static constexpr std::string_view kClose = "\"}";
  char digits[16];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.clear();
  out.append(kOpen);
  out.append(digits, digits_end);
  out.append(kMiddle);
  const std::size_t at = out.size();
  out.resize(at + base64_length(message.size()));
  base64_encode_to(message, out.data() + at);
  out.append(kClose);
}

// The answer to a request from the texts of its id and value,
// {"id":<id>,"ok":true,"value":<value>} or {"id":<id>,"ok":false,"error":<value>}:
// the text the JSON writer gives for that object, without building it.
void write_answer_text_line(std::string& out, std::string_view id, bool ok,
                            std::string_view value) {
  out.clear();
  out.append(R"({"id":)");
  out.append(id);
  out.append(ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
  out.append(value);
  out.push_back('}');
}

// The same from the id and the value, each dumped into a text of its own
// first.
void write_answer_line(std::string& out, const Json& id, bool ok, const Json& value) {
  const auto dump = [](const Json& part) {
    return part.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  write_answer_text_line(out, dump(id), ok, dump(value));
}

using ChannelSink = std::function<void(std::uint32_t, std::span<const std::uint8_t>)>;

class HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(std::uint32_t id, ChannelSink sink) : id_(id), sink_(std::move(sink)) {}
  std::uint32_t id() const override { return id_; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    sink_(id_, message);
    return {};
  }

 private:
  std::uint32_t id_;
  ChannelSink sink_;
};

}  // namespace

struct HeadlessApplication::Parts final : AppCore {
  explicit Parts(HeadlessOptions options)
      : runtime_({.worker_threads = options.worker_threads,
                  .blocking_threads = options.blocking_threads,
                  .storage_threads = options.storage_threads,
                  .session_threads = options.session_threads}),
        max_request_line_(options.max_request_line) {}

  void request_exit(int status) override {
    post([this, status] { exit_request(status); });
  }
  Runtime& runtime() override { return runtime_; }
  Dialogs& dialogs() override { return dialogs_; }
  Result<std::shared_ptr<Channel>> channel(std::string_view reference) override {
    const auto parsed = parse_channel_reference(reference);
    if (!parsed) return fail("invalid channel reference");
    const std::uint32_t id = *parsed;
    std::lock_guard lock(channels_mutex_);
    auto found = channels_.find(id);
    if (found != channels_.end()) return found->second;
    if (!default_channel_sink_) return fail("invalid channel reference");
    auto made = std::make_shared<HeadlessChannel>(id, default_channel_sink_);
    channels_.emplace(id, made);
    return std::shared_ptr<Channel>(made);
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

  // A call read in place, answered on the calling thread while the loop
  // still takes calls (once it has ended, the general way drops the call as
  // it drops every other).
  DirectAnswer deliver_direct_call(const DirectCall& call, std::string& value) {
    direct_lane_thread_.check();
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

  std::mutex channels_mutex_;  // guards channels_, next_channel_id_, default_channel_sink_; leaf
  std::map<std::uint32_t, std::shared_ptr<HeadlessChannel>> channels_;
  std::uint32_t next_channel_id_ = 1;
  ChannelSink default_channel_sink_;

  // The loop's thread, the line reader's and the direct lane's, each bound
  // as it starts.
  thread_check::ThreadOwner loop_thread_;
  thread_check::ThreadOwner line_reader_thread_;
  thread_check::ThreadOwner direct_lane_thread_;
  std::thread line_reader_;  // owned by run(), which joins it
  const std::size_t max_request_line_;
  std::atomic<bool> session_ended_ = false;
  // Raised by close_session() while the line runner reads: its input then
  // counts as ended. Set by serve_lines() before the reader starts, never
  // changed afterwards.
  std::optional<platform::WakeSignal> input_closed_;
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
  if (parts_->line_reader_.joinable()) parts_->line_reader_.join();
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
  // elsewhere; the application's destructor joins it.
  return p.exit_.status;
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
  if (parts_->input_closed_) {
    parts_->input_closed_->raise();
    return;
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
  std::lock_guard lock(parts_->channels_mutex_);
  const std::uint32_t id = parts_->next_channel_id_++;
  parts_->channels_.emplace(id, std::make_shared<HeadlessChannel>(id, std::move(sink)));
  return std::string(kChannelReferencePrefix) + std::to_string(id);
}

namespace {

// Room reserved for a request line before it is read.
constexpr std::size_t kLineReserve = 4'096;
// The most room an answer line's buffer keeps between lines.
constexpr std::size_t kKeptLine = 256 * 1024;

}  // namespace

namespace {

// The request's id as it is echoed, or why it cannot be: a number beyond a
// double, a lone surrogate, bytes that are not UTF-8.
Result<Json> read_request_id(const Result<std::optional<std::string_view>>& id_text) {
  if (!id_text || !*id_text) return Json(nullptr);
  auto id = json_scan::read_value(**id_text);
  if (!id) return fail("invalid request id: " + id.error().message);
  return std::move(*id);
}

// The text of a string member the runner reads itself (cmd, window).
Result<std::optional<std::string>> read_request_text(std::string_view line, std::string_view key) {
  auto text = json_scan::find_member(line, key);
  if (!text || !*text || **text == "null") return std::optional<std::string>();
  if ((*text)->front() != '"')
    return fail("invalid request line: " + std::string(key) + " is not a string");
  auto decoded = json_scan::read_value(**text);
  if (!decoded)
    return fail("invalid request line: " + std::string(key) + ": " + decoded.error().message);
  return std::optional<std::string>(decoded->get<std::string>());
}

// A request line in the form a direct answer takes (see DirectCall), its
// parts borrowed from the line: an id written as digits or as a plain
// string, which the answer echoes byte for byte as the JSON writer would
// write it again; a plain command and window label; no dialog member.
struct PlainRequest {
  std::string_view id;
  DirectCall call;
};

std::optional<PlainRequest> read_plain_request(std::string_view line) {
  if (!json_scan::check_grammar(line)) return std::nullopt;
  const auto member = [line](std::string_view key) { return json_scan::member_text(line, key); };
  PlainRequest request;
  const auto id = member("id");
  if (!id || !(json_scan::plain_unsigned(*id) || json_scan::plain_string(*id))) return std::nullopt;
  request.id = *id;
  if (member("dialog")) return std::nullopt;
  const auto command = member("cmd");
  const auto command_text = command ? json_scan::plain_string(*command) : std::nullopt;
  if (!command_text || command_text->empty()) return std::nullopt;
  request.call.command = *command_text;
  if (const auto window = member("window"); window && *window != "null") {
    request.call.window = json_scan::plain_string(*window);
    if (!request.call.window) return std::nullopt;
  }
  request.call.webview_label = request.call.window.value_or("detached");
  request.call.args = member("args").value_or(std::string_view());
  return request;
}

Json refusal(Json id, std::string reason) {
  return Json{{"id", std::move(id)}, {"ok", false}, {"error", std::move(reason)}};
}

// The line that reports a dialog answer as dropped or refused, and why.
Json dropped_answer(const Json& answer_id, const Json& request_id, std::string_view reason,
                    std::string_view outcome = kAnswerDropped) {
  return Json{{"id", answer_id},
              {"dialog", std::string(outcome)},
              {"request", request_id},
              {"reason", std::string(reason)}};
}

// What the reading thread answers at once, without waiting for the output:
// a dialog line's acknowledgement, which whoever claims it first writes
// (see Acknowledgement), then lines to write in order (a refusal, a dialog
// answer reported as dropped).
struct AtOnce {
  std::shared_ptr<Acknowledgement> acknowledgement;
  std::vector<Json> lines;

  AtOnce() = default;
  AtOnce(std::initializer_list<Json> written) : lines(written) {}
  bool empty() const { return !acknowledgement && lines.empty(); }
};

// A dialog line {"id":N,"request":M,"dialog":{...}}: its answer is kept for
// request M's dialogs and the line is answered at once, before M's answer
// (an answer for a request that has ended is dropped at once).
AtOnce give_dialog_answer(DialogAnswers& answers, const Json& id, std::string_view line,
                          std::string_view dialog_text) {
  auto answer = read_dialog_answer(dialog_text);
  if (!answer) return {refusal(id, "invalid dialog line")};
  // A desktop dialog always answers an absolute path; a relative one would
  // name a file in whatever directory the runner was started from.
  if (answer->location && !std::filesystem::path(answer->location->value).is_absolute())
    return {refusal(id, "invalid dialog line: the path is not absolute")};
  auto request_text = json_scan::find_member(line, "request");
  if (!request_text || !*request_text)
    return {refusal(id, "invalid dialog line: it names no request")};
  auto request = json_scan::read_value(**request_text);
  if (!request) return {refusal(id, "invalid dialog line: request: " + request.error().message)};
  if (request->is_null()) return {refusal(id, "invalid dialog line: it names no request")};
  const Json acknowledged{{"id", id}, {"ok", true}, {"value", nullptr}};
  auto acknowledgement = std::make_shared<Acknowledgement>(acknowledged);
  std::optional<DialogAnswers::LetGo> let_go;
  switch (answers.give(id, *request, std::move(*answer), acknowledgement, let_go)) {
    case DialogAnswers::Given::kept: {
      AtOnce kept;
      kept.acknowledgement = std::move(acknowledgement);
      if (let_go)
        kept.lines.push_back(dropped_answer(let_go->answer_id, let_go->request_id, kAnswerLetGo));
      return kept;
    }
    case DialogAnswers::Given::unused:
      return {acknowledged, dropped_answer(id, *request, kAnswerUnused)};
    case DialogAnswers::Given::id_in_flight:
      return {refusal(id, "invalid dialog line: its id is a request's id")};
    case DialogAnswers::Given::full:
      break;
  }
  return {refusal(id, "invalid dialog line: " + std::to_string(DialogAnswers::kMaxHeld) +
                          " answers are already waiting")};
}

// The most lines waiting for their answer at once, on the direct lane and
// on the event loop together, and the most bytes they hold: at either bound
// the reading thread stops reading until answers are written, so a client
// that writes and does not read holds the runner at a few megabytes. A
// client that reads its answers never has more than a window of frames'
// acknowledgements waiting, far below either.
constexpr std::size_t kMaxWaitingLines = 1'024;
constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;
// How many wiped line buffers the direct lane keeps for later lines.
constexpr std::size_t kKeptSpares = 32;

// What the line runner's threads share: the output, and the lines read and
// not yet answered.
struct RunnerShared {
  // Held through each write, which waits while the client reads nothing.
  std::mutex output_mutex;  // guards output writes, output_lost and line; a leaf lock
  // Never held while writing: the reading thread takes it for every request.
  std::mutex count_mutex;  // guards pending, waiting_bytes and reader_waits; a leaf lock
  std::condition_variable idle;
  std::condition_variable room;  // the reading thread waits on it at the bound
  std::size_t pending = 0;
  std::size_t waiting_bytes = 0;
  bool reader_waits = false;
  bool output_lost = false;
  // The line being written, kept from one line to the next so that a
  // channel message's line needs no allocation of its own; a buffer grown
  // past kKeptLine by one large answer is let go after it.
  std::string line;

  void read_one(std::size_t bytes) {
    std::lock_guard lock(count_mutex);
    ++pending;
    waiting_bytes += bytes;
  }
  void answered(std::size_t count, std::size_t bytes) {
    std::lock_guard lock(count_mutex);
    pending -= count;
    waiting_bytes -= bytes;
    if (pending == 0) idle.notify_all();
    if (reader_waits && has_room()) room.notify_one();
  }
  bool has_room() const { return pending < kMaxWaitingLines && waiting_bytes < kMaxWaitingBytes; }
  void wait_for_room() {
    std::unique_lock lock(count_mutex);
    if (has_room()) return;
    reader_waits = true;
    room.wait(lock, [this] { return has_room(); });
    reader_waits = false;
  }
};

// A line handed to the direct lane: a plain request in its own buffer, or
// lines the reading thread answered at once (a refusal, a dialog line's
// answer), which the lane writes so that the reading thread never waits for
// the output.
struct Handed {
  SecretText text;       // empty for lines to write
  PlainRequest request;  // views into `text`
  std::string_view key;  // the request's order key, a view into `text`
  AtOnce lines;
  std::size_t bytes = 0;  // what it counts against kMaxWaitingBytes

  std::string_view order_key() const { return key; }
};

template <class WriteLine>
void write_at_once(const AtOnce& lines, const WriteLine& write_line) {
  if (lines.acknowledgement && lines.acknowledgement->claim())
    write_line(lines.acknowledgement->line);
  for (const Json& line : lines.lines) write_line(line);
}

// The line runner's direct lane: the in-order lane answering the plain lines
// the reading thread hands it, with the direct handler where it takes them
// and the general way where it does not, and writing the lines the reading
// thread answered at once. A plain line comes in its own buffer, which the
// lane wipes and keeps (up to kKeptSpares) for a later line, so that a
// steady stream of acknowledgements allocates nothing. Its answers, and the
// frames an acknowledgement releases, are written as every answer is.
//
// Thread-safety: hand_over and write_later from the reading thread, which
// owns the lane; the destructor ends the lane once every line handed over
// is answered.
template <class Emit, class WriteLine, class General>
class DirectLane {
 public:
  DirectLane(HeadlessApplication::Parts& parts, std::shared_ptr<RunnerShared> shared, Emit emit,
             WriteLine write_line, General general)
      : parts_(parts),
        shared_(std::move(shared)),
        emit_(std::move(emit)),
        write_line_(std::move(write_line)),
        general_(std::move(general)),
        lane_([this](Handed& handed) { return serve(handed); },
              [this](std::size_t done) {
                shared_->answered(done, done_bytes_);
                done_bytes_ = 0;
              }) {}

  // Takes `line` (a plain request that `request` reads, of order `key`) and
  // leaves in its place an empty buffer with the room reserved for a line.
  void hand_over(SecretText& line, const PlainRequest& request, std::string_view key) {
    parts_.line_reader_thread_.check();
    SecretText room;
    {
      std::lock_guard lock(spare_mutex_);
      if (!spare_.empty()) {
        room = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (room.capacity() < kLineReserve) room.reserve(kLineReserve);
    // The request's views point into the line's own storage, which moves
    // with it: both buffers are past any inline storage.
    line.swap(room);
    const std::size_t bytes = room.capacity();
    shared_->read_one(bytes);
    lane_.hand_over(Handed{std::move(room), request, key, {}, bytes});
  }

  // Writes `lines` after every line handed over before them.
  void write_later(AtOnce lines) {
    parts_.line_reader_thread_.check();
    if (lines.empty()) return;
    shared_->read_one(0);
    lane_.hand_over(Handed{{}, {}, {}, std::move(lines), 0});
  }

 private:
  // On the lane's thread: false while the request's session is busy.
  bool serve(Handed& handed) {
    if (!bound_) {
      parts_.direct_lane_thread_.bind_to_current_thread();
      bound_ = true;
    }
    if (handed.text.empty()) {
      write_at_once(handed.lines, write_line_);
      return true;
    }
    value_.clear();
    const DirectAnswer answered = parts_.deliver_direct_call(handed.request.call, value_);
    if (answered == DirectAnswer::kBusy) return false;
    done_bytes_ += handed.bytes;
    if (answered == DirectAnswer::kNotTaken) {
      write_at_once(general_(std::move(handed.text)), write_line_);
      return true;
    }
    emit_([&](std::string& out) {
      write_answer_text_line(out, handed.request.id, answered == DirectAnswer::kResolved, value_);
    });
    OPENSSL_cleanse(handed.text.data(), handed.text.size());
    handed.text.clear();
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() < kKeptSpares) spare_.push_back(std::move(handed.text));
    return true;
  }

  HeadlessApplication::Parts& parts_;
  const std::shared_ptr<RunnerShared> shared_;
  const Emit emit_;
  const WriteLine write_line_;
  const General general_;
  std::mutex spare_mutex_;         // guards spare_; a leaf lock
  std::vector<SecretText> spare_;  // wiped buffers with a line's room
  // The lane's thread only.
  std::string value_;           // a direct answer's value, kept from one to the next
  std::size_t done_bytes_ = 0;  // the bytes of the lines done in this round
  bool bound_ = false;          // direct_lane_thread_ names the lane's thread
  InOrderLane<Handed> lane_;    // started last, ended first
};

}  // namespace

void HeadlessApplication::serve_lines(int input, std::ostream& output) {
  auto shared = std::make_shared<RunnerShared>();
  // Once the answers cannot be written (a closed standard output) the runner
  // says so once and ends with status 1; the core is held weakly, as an
  // answer may come after the application is gone. `compose` fills the kept
  // line under the output lock.
  std::weak_ptr<Parts> core = parts_;
  const auto emit = [shared, &output, core](const auto& compose) {
    {
      std::lock_guard lock(shared->output_mutex);
      if (shared->output_lost) return;
      compose(shared->line);
      shared->line.push_back('\n');
      output.write(shared->line.data(), static_cast<std::streamsize>(shared->line.size()));
      if (shared->line.capacity() > kKeptLine) std::string().swap(shared->line);
      output.flush();
      if (output) return;
      shared->output_lost = true;
    }
    std::fputs("tessaline: the answers cannot be written to standard output; stopping.\n", stderr);
    if (auto parts = core.lock()) parts->end_session(1);
  };
  auto write_line = [emit](const Json& line) {
    emit([&line](std::string& out) {
      out.clear();
      out.append(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
  };
  {
    std::lock_guard lock(parts_->channels_mutex_);
    parts_->default_channel_sink_ = [emit](std::uint32_t id,
                                           std::span<const std::uint8_t> message) {
      emit([&](std::string& out) { write_channel_line(out, id, message); });
    };
  }
  auto answers = std::make_shared<DialogAnswers>(
      [write_line](const Json& answer_id, const Json& request_id, std::string_view outcome,
                   std::string_view reason) {
        write_line(dropped_answer(answer_id, request_id, reason, outcome));
      });
  const std::size_t limit = parts_->max_request_line_;
  // Without its wake the runner can still serve; only close_session() then
  // ends it at once instead of as its input would.
  if (auto closed = platform::WakeSignal::create())
    parts_->input_closed_.emplace(std::move(*closed));
  const int closed_fd = parts_->input_closed_ ? parts_->input_closed_->fd() : -1;
  // The general way: the line becomes a request text shared with its call,
  // which the event loop delivers. From the reading thread and the direct
  // lane; `taken` is left empty. The lines to write at once, in order (a
  // refusal, a dialog line's answers).
  auto general = [this, shared, emit, write_line, answers](SecretText&& taken) -> AtOnce {
    auto text = std::make_shared<const SecretString>(SecretString::take(std::move(taken)));
    if (auto readable = json_scan::check_grammar(text->view()); !readable)
      return {refusal(nullptr, "invalid request line: " + readable.error().message)};
    auto id_text = json_scan::find_member(text->view(), "id");
    auto id = read_request_id(id_text);
    if (!id) return {refusal(nullptr, std::move(id.error().message))};
    if (auto dialog_text = json_scan::find_member(text->view(), "dialog");
        dialog_text && *dialog_text) {
      return give_dialog_answer(*answers, *id, text->view(), **dialog_text);
    }
    auto command = read_request_text(text->view(), "cmd");
    auto window = read_request_text(text->view(), "window");
    if (!command || !window)
      return {refusal(*id, std::move((command ? window : command).error().message))};
    if (!id_text || !*command) return {refusal(*id, "invalid request line")};
    InvokePayload payload;
    if (auto args = json_scan::find_member(text->view(), "args"); args && *args) {
      const std::size_t offset = static_cast<std::size_t>((*args)->data() - text->data());
      payload = InvokePayload(text, offset, (*args)->size());
    }
    const std::size_t bytes = text->size();
    shared->read_one(bytes);
    answers->request_started(*id);
    Invoke call;
    call.command = std::move(**command);
    call.payload = std::move(payload);
    if (*window) call.window = Window{**window};
    call.webview_label = call.window ? call.window->label : "detached";
    call.dialogs = answers->dialogs_for(*id);
    call.responder = Responder(
        [shared, emit, write_line, answers, bytes, id = std::move(*id)](bool ok, Json value) {
          // The dialog lines that name this request are acknowledged before
          // its answer.
          for (const auto& acknowledgement : answers->take_acknowledgements(id))
            if (acknowledgement->claim()) write_line(acknowledgement->line);
          emit([&](std::string& out) { write_answer_line(out, id, ok, value); });
          // After the answer: what the request left unused is reported
          // after it, never before.
          answers->request_ended(id);
          shared->answered(1, bytes);
        });
    parts_->post([parts = parts_.get(), call = std::move(call)]() mutable {
      parts->deliver(std::move(call));
    });
    return {};
  };
  parts_->line_reader_ =
      std::thread([this, shared, emit, write_line, answers, general, input, closed_fd, limit] {
        parts_->line_reader_thread_.bind_to_current_thread();
        InputLines lines(input, closed_fd, limit,
                         [answers](bool waiting) { answers->set_input_waiting(waiting); });
        // A line may carry a password or a passphrase: it is read into a buffer
        // that wipes what it releases, and reserved ahead so that a short line
        // never sits in the string's own inline storage.
        SecretText line;
        line.reserve(kLineReserve);
        // This thread only reads: what it answers at once, and every line in the
        // plain form that the direct handler has a form for, go to the direct
        // lane, which writes the one and answers the other there (or sends it
        // the general way). What an answer waits for (a session's state, held
        // while its output is recorded; the output, which a client that reads
        // and writes on one thread stops reading while it writes) so never
        // stops the reading; only the bound on the lines waiting does.
        std::optional<DirectLane<decltype(emit), decltype(write_line), decltype(general)>> lane;
        try {
          lane.emplace(*parts_, shared, emit, write_line, general);
        } catch (const std::system_error&) {
          // Without its thread the plain lines take the general way, and this
          // thread writes its own answers.
        }
        const auto answer_at_once = [&lane, &write_line](AtOnce answered) {
          if (lane) {
            lane->write_later(std::move(answered));
          } else {
            write_at_once(answered, write_line);
          }
        };
        // At the bound nothing more is read until answers are written: what
        // is not read yet counts as unread for a dialog that waits for its
        // answer, as input that has not come does.
        for (LineRead read; (shared->wait_for_room(), read = lines.next(line)) != LineRead::end;) {
          if (read == LineRead::too_long) {
            answer_at_once({refusal(
                nullptr, "invalid request line: longer than " + std::to_string(limit) + " bytes")});
            continue;
          }
          if (json_scan::skip_whitespace(line, 0) == line.size()) continue;
          // A view's acknowledgement is read here as it stands: no request text,
          // call or job is made for it. It is a few hundred bytes; a line past
          // the room reserved for it is not scanned twice.
          const auto plain = line.size() <= kLineReserve
                                 ? read_plain_request(std::string_view(line.data(), line.size()))
                                 : std::nullopt;
          // It goes to the direct lane when the direct handler has a form for
          // it (a view's acknowledgement); everything else, a write to a
          // terminal included, goes the general way at once.
          if (lane && plain) {
            if (const auto key = shell::direct_order_key(parts_->registered, plain->call)) {
              lane->hand_over(line, *plain, *key);
              continue;
            }
          }
          answer_at_once(general(std::move(line)));
          line = SecretText();
          line.reserve(kLineReserve);
        }
        answers->input_ended();
        bool lost = false;
        {
          std::unique_lock lock(shared->count_mutex);
          shared->idle.wait(lock, [&] { return shared->pending == 0; });
        }
        {
          std::lock_guard lock(shared->output_mutex);
          lost = shared->output_lost;
        }
        lane.reset();
        parts_->end_session(lost ? 1 : 0);
      });
}

}  // namespace tessaline::shell
