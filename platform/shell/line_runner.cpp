#include "platform/shell/line_runner.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/base64.h"
#include "common/secret.h"
#include "common/thread_check.h"
#include "platform/child_process.h"
#include "platform/shell/answer_text.h"
#include "platform/shell/input_lines.h"
#include "platform/shell/json_scan.h"
#include "platform/shell/keyed_queue.h"
#include "platform/shell/request_dialogs.h"

namespace tessaline::shell {
namespace {

// Each request the bound lets wait may hold its dialog's answer untaken
// while the next request's answer is given.
static_assert(DialogAnswers::kMaxHeldInAll >=
              DialogAnswers::kMaxHeld + LineRunner::kMaxWaitingLines);
static_assert(DialogAnswers::kMaxHeldBytesInAll >=
              DialogAnswers::kMaxHeldBytes +
                  LineRunner::kMaxWaitingLines * LineRunner::kMaxDialogLine);

// Room reserved for a request line before it is read.
constexpr std::size_t kLineReserve = 4'096;
// The most room an answer line's buffer keeps between lines.
constexpr std::size_t kKeptLine = 256 * 1024;
// How many wiped line buffers the direct lane keeps for later lines.
constexpr std::size_t kKeptSpares = 32;
// Blocks from this size on are mapped each on its own (see start()).
constexpr std::size_t kMappedBlock = 1024 * 1024;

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

// ---- The output -----------------------------------------------------------

// What the output writes: a stream, or a descriptor.
using OutputTarget = std::variant<std::ostream*, int>;

// The runner's output, which answers, acknowledgements, reports and channel
// messages share. Once a line cannot be written (a closed standard output)
// it says so once and ends the session with status 1.
//
// A descriptor is written in non-blocking mode, waiting with poll(2) only
// when the client has not read what came before, so that the runner's end
// can give up on a client that reads nothing: once the runner is closed,
// what is still to be written has until the drain deadline, and a line not
// taken by then is dropped with everything after it (said once, status 1).
// No writer is then left in write(2). An in-process host's stream has no
// reader to wait for and no deadline.
class Output {
 public:
  Output(OutputTarget target, std::function<void(int)> end_session)
      : stream_(std::holds_alternative<std::ostream*>(target) ? std::get<std::ostream*>(target)
                                                              : nullptr),
        fd_(std::holds_alternative<int>(target) ? std::get<int>(target) : -1),
        end_session_(std::move(end_session)) {
    if (fd_ < 0) return;
    // Without its wake a write still ends at the drain deadline, which it
    // then looks for every kLookEvery.
    if (auto made = platform::WakeSignal::create()) wake_.emplace(std::move(*made));
    open_own_writer();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    stop();
    if (own_fd_ >= 0) ::close(own_fd_);
  }

  // Writes the line `compose` fills (into a buffer kept from one line to
  // the next, emptied or not), under the output's lock.
  template <class Compose>
  void emit(const Compose& compose) {
    Loss loss = Loss::none;
    {
      std::lock_guard lock(mutex_);
      if (lost_ || stopped_) return;
      compose(line_);
      loss = send_locked();
      if (loss == Loss::none) return;
    }
    report_lost(loss);
  }

  void write(std::string_view text) {
    emit([text](std::string& out) { out.assign(text); });
  }

  // Claimed and written under the lock: whoever finds it claimed knows it
  // is already written, so an answer written after that comes after it.
  void write_acknowledgement(Acknowledgement& acknowledgement) {
    Loss loss = Loss::none;
    {
      std::lock_guard lock(mutex_);
      if (lost_ || stopped_ || !acknowledgement.claim()) return;
      line_.assign(acknowledgement.line);
      loss = send_locked();
      if (loss == Loss::none) return;
    }
    report_lost(loss);
  }

  bool lost() const { return lost_.load(); }

  // From now on a write the client does not take waits no later than
  // `deadline` (the first deadline given stands).
  void drain_until(std::chrono::steady_clock::time_point deadline) {
    std::int64_t none = kNoDeadline;
    deadline_.compare_exchange_strong(none, deadline.time_since_epoch().count());
    if (wake_) wake_->raise();
  }

  // What is still to be written at the drain deadline is dropped, and
  // nothing more is written.
  void drop_unwritten() {
    giving_up_.store(true);
    if (wake_) wake_->raise();
    {
      std::lock_guard lock(mutex_);
      if (lost_) return;
      lost_ = true;
    }
    report_lost(Loss::unread);
  }

  // A descriptor is written no more; a write under way when this comes
  // ends without its line. (A stream stays written: an in-process host may
  // read what comes after.)
  void stop() {
    if (fd_ < 0 || stopped_.exchange(true)) return;
    giving_up_.store(true);
    if (wake_) wake_->raise();
  }

 private:
  enum class Loss { none, unwritable, unread };
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

  // Writes the line and its newline; what that lost, if anything.
  Loss send_locked() {
    line_.push_back('\n');
    Loss loss = Loss::none;
    if (stream_ != nullptr) {
      stream_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
      stream_->flush();
      if (!*stream_) loss = Loss::unwritable;
    } else {
      loss = send_to_descriptor_locked();
    }
    // A buffer grown past kKeptLine by one large answer is let go after it.
    if (line_.capacity() > kKeptLine) std::string().swap(line_);
    if (loss != Loss::none) lost_ = true;
    return loss;
  }

  // How the descriptor is written without waiting, leaving its mode alone:
  // the mode belongs to its open file description, which whoever handed it
  // over (a sibling writing the same pipe, the person's terminal) shares,
  // and keeps after we are gone, however we end.
  enum class Way : std::uint8_t {
    // A description of our own, opened non-blocking: a pipe, a FIFO, a
    // terminal.
    own,
    // A socket: each send is non-blocking by itself.
    message,
    // As handed over: a file, which no reader holds up, or a description
    // that was non-blocking already.
    as_handed,
    // Where no description of our own can be opened: poll for room, then
    // write at most PIPE_BUF bytes, which a pipe with room takes at once.
    bounded,
  };

  void open_own_writer() {
    // A description not opened for writing is written as handed, and fails
    // as it: reopening its file for writing would take a right the runner
    // was never given (a closed standard output that start-up holds by
    // /dev/null, read-only, would swallow every answer).
    if (const int mode = ::fcntl(fd_, F_GETFL); mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) return;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
      way_ = Way::message;
      return;
    }
    // A file keeps its offset (or its appending) in the description handed
    // over, which a description of our own would not share; its writes
    // never wait for a reader anyway.
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      own_fd_ = own;
      way_ = Way::own;
      return;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) way_ = Way::bounded;
  }

  // One write of what `rest` starts with: what write(2) answers.
  ssize_t put_some(std::string_view rest) const {
    switch (way_) {
      case Way::own:
        return ::write(own_fd_, rest.data(), rest.size());
      case Way::message:
        return ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      case Way::bounded: {
        pollfd ready{fd_, POLLOUT, 0};
        const int got = ::poll(&ready, 1, 0);
        if (got < 0) return -1;
        if (got == 0) {
          errno = EAGAIN;
          return -1;
        }
        // Room, or an error or a hang-up, which the write then says.
        return ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
      }
      case Way::as_handed:
        break;
    }
    return ::write(fd_, rest.data(), rest.size());
  }

  // The descriptor that poll(2) watches for room.
  int watched_fd() const { return way_ == Way::own ? own_fd_ : fd_; }

  Loss send_to_descriptor_locked() {
    std::string_view rest(line_);
    while (!rest.empty()) {
      const ssize_t put = put_some(rest);
      if (put > 0) {
        rest.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Loss::unwritable;
      if (!wait_until_writable()) return Loss::unread;
    }
    return Loss::none;
  }

  // Waits until the client has read enough for the next write; false at
  // the drain deadline, or once stopped.
  bool wait_until_writable() const {
    using namespace std::chrono;
    for (;;) {
      if (giving_up_.load()) return false;
      const std::int64_t deadline = deadline_.load();
      int timeout = -1;
      if (deadline != kNoDeadline) {
        const auto left =
            steady_clock::time_point(steady_clock::duration(deadline)) - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return false;
        timeout = static_cast<int>(ceil<milliseconds>(left).count());
      } else if (!wake_) {
        // Without a wake, a close is seen at the next look.
        timeout = kLookEvery;
      }
      // Once the wake is raised it stays readable: after it, only the
      // descriptor is watched, until the deadline.
      pollfd ready[2] = {{watched_fd(), POLLOUT, 0}, {wake_ ? wake_->fd() : -1, POLLIN, 0}};
      const nfds_t watched = deadline == kNoDeadline && wake_ ? 2 : 1;
      const int got = ::poll(ready, watched, timeout);
      if (got < 0 && errno != EINTR) return false;
      // An error or a hang-up on the descriptor is what the next write says.
      if (got > 0 && ready[0].revents != 0) return true;
    }
  }

  void report_lost(Loss loss) {
    if (loss == Loss::unread) {
      std::fprintf(stderr,
                   "tessaline: the answers not written within %lld s of the end are dropped.\n",
                   static_cast<long long>(LineRunner::kDrainTime.count()));
    } else {
      std::fputs("tessaline: the answers cannot be written to standard output; stopping.\n",
                 stderr);
    }
    end_session_(1);
  }

  static constexpr int kLookEvery = 100;  // milliseconds

  std::ostream* const stream_ = nullptr;      // the stream written, or null
  const int fd_ = -1;                         // else the descriptor written
  Way way_ = Way::as_handed;                  // how fd_ is written, set once as it is made
  int own_fd_ = -1;                           // with Way::own: our description of fd_'s file
  std::optional<platform::WakeSignal> wake_;  // raised by drain_until and stop
  const std::function<void(int)> end_session_;
  // Held through each write, which waits while the client reads nothing
  // (until the drain deadline once the runner is closed).
  mutable std::mutex mutex_;             // guards writes to the output and line_; a leaf lock
  std::atomic<bool> lost_ = false;       // set under mutex_, read anywhere
  std::atomic<bool> giving_up_ = false;  // by drop_unwritten and stop: no more waits
  std::atomic<bool> stopped_ = false;
  std::atomic<std::int64_t> deadline_ = kNoDeadline;  // steady-clock ticks
  // The line being written, kept from one line to the next so that a
  // channel message's line needs no allocation of its own.
  std::string line_;
};

// ---- The bound on what waits ------------------------------------------------

// The lines read and not yet answered, in two counts: every line against
// the runner's bound, and the dialog lines read while that bound is
// reached against one of their own. Closing wakes every wait for room.
// Lines held until answered, and their bytes.
struct LineCount {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

class WaitingLines {
 public:
  using Count = LineCount;
  enum class Room { any_line, dialog_lines, none, closed };

  void read_one(std::size_t bytes, bool past_bound = false) {
    std::lock_guard lock(mutex_);
    Count& count = past_bound ? past_bound_ : within_;
    ++count.lines;
    count.bytes += bytes;
  }
  void answered(const Count& within, const Count& past_bound = {}) {
    std::lock_guard lock(mutex_);
    within_.lines -= within.lines;
    within_.bytes -= within.bytes;
    past_bound_.lines -= past_bound.lines;
    past_bound_.bytes -= past_bound.bytes;
    if (within_.lines == 0 && past_bound_.lines == 0) idle_.notify_all();
    if (reader_waits_) room_.notify_one();
  }
  Room room() const {
    std::lock_guard lock(mutex_);
    return room_locked();
  }
  // Waits until any line may be read (`any_line`), or a dialog line may;
  // false once closed.
  bool wait_for_room(bool any_line) {
    std::unique_lock lock(mutex_);
    reader_waits_ = true;
    room_.wait(lock, [&] {
      const Room room = room_locked();
      return room == Room::closed || room == Room::any_line ||
             (!any_line && room == Room::dialog_lines);
    });
    reader_waits_ = false;
    return !closed_;
  }
  // Ends the waits for room; the wait for the answers ends at `deadline`
  // (the first one given stands).
  void close(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) deadline_ = deadline;
      closed_ = true;
    }
    room_.notify_all();
    idle_.notify_all();
  }
  // Waits until every line read is answered: false when it was closed and
  // its deadline came first.
  bool wait_until_idle() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (within_.lines == 0 && past_bound_.lines == 0) return true;
      if (!closed_) {
        idle_.wait(lock);
      } else if (idle_.wait_until(lock, deadline_) == std::cv_status::timeout) {
        return within_.lines == 0 && past_bound_.lines == 0;
      }
    }
  }

 private:
  Room room_locked() const {
    if (closed_) return Room::closed;
    if (within_.lines < LineRunner::kMaxWaitingLines &&
        within_.bytes < LineRunner::kMaxWaitingBytes)
      return Room::any_line;
    if (past_bound_.lines < LineRunner::kMaxDialogLinesPastBound &&
        past_bound_.bytes < LineRunner::kMaxDialogBytesPastBound)
      return Room::dialog_lines;
    return Room::none;
  }

  // Never held while writing: the reading thread takes it for every line.
  mutable std::mutex mutex_;  // guards every member below; a leaf lock
  std::condition_variable idle_;
  std::condition_variable room_;  // the reading thread waits on it for room
  Count within_;
  Count past_bound_;
  bool reader_waits_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point deadline_;  // set as it is closed
};

// ---- Reading a request line -------------------------------------------------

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

// Whether the line is one the dialog answers read: a JSON object with a
// "dialog" member.
bool is_dialog_line(std::string_view line) {
  if (!json_scan::check_grammar(line)) return false;
  const auto dialog = json_scan::find_member(line, "dialog");
  return dialog && *dialog;
}

std::string refusal(const Json& id, const std::string& reason) {
  return answer_text(&id, false, Json(reason));
}

// The line that reports a dialog answer as dropped or refused, or a dialog
// as cancelled, and why.
std::string dropped_answer(const Json& answer_id, const Json& request_id, std::string_view reason,
                           std::string_view outcome = kAnswerDropped) {
  return json_text(Json{{"id", answer_id},
                        {"dialog", std::string(outcome)},
                        {"request", request_id},
                        {"reason", std::string(reason)}});
}

// What the reading thread answers at once, without waiting for the output:
// a dialog line's acknowledgement, which whoever claims it first writes
// (see Acknowledgement), then lines to write in order (a refusal, a dialog
// answer reported as dropped).
struct AtOnce {
  std::shared_ptr<Acknowledgement> acknowledgement;
  std::vector<std::string> lines;

  AtOnce() = default;
  AtOnce(std::initializer_list<std::string> written) : lines(written) {}
  bool empty() const { return !acknowledgement && lines.empty(); }
  // What they hold until written.
  std::size_t bytes() const {
    std::size_t held = acknowledgement ? acknowledgement->line.capacity() : 0;
    for (const std::string& line : lines) held += line.capacity();
    return held;
  }
};

void write_at_once(const AtOnce& lines, Output& output) {
  if (lines.acknowledgement) output.write_acknowledgement(*lines.acknowledgement);
  for (const std::string& line : lines.lines) output.write(line);
}

// A dialog line {"id":N,"request":M,"dialog":{...}}: its answer is kept for
// request M's dialogs and the line is answered at once, before M's answer
// (an answer for a request that has ended is dropped at once).
AtOnce give_dialog_answer(DialogAnswers& answers, const Json& id, std::string_view line,
                          std::string_view dialog_text) {
  if (line.size() > LineRunner::kMaxDialogLine)
    return {refusal(id, "invalid dialog line: longer than " +
                            std::to_string(LineRunner::kMaxDialogLine) + " bytes")};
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
  const std::string acknowledged = answer_text(&id, true, Json(nullptr));
  auto acknowledgement = std::make_shared<Acknowledgement>(acknowledged);
  std::vector<DialogAnswers::LetGo> let_go;
  const auto given =
      answers.give(id, *request, std::move(*answer), line.size(), acknowledgement, let_go);
  AtOnce at_once;
  for (const DialogAnswers::LetGo& dropped : let_go)
    at_once.lines.push_back(dropped_answer(dropped.answer_id, dropped.request_id, kAnswerLetGo));
  switch (given) {
    case DialogAnswers::Given::kept:
      at_once.acknowledgement = std::move(acknowledgement);
      return at_once;
    case DialogAnswers::Given::unused:
      at_once.lines.insert(at_once.lines.begin(), acknowledged);
      at_once.lines.push_back(dropped_answer(id, *request, kAnswerUnused));
      return at_once;
    case DialogAnswers::Given::id_in_flight:
      at_once.lines.push_back(refusal(id, "invalid dialog line: its id is a request's id"));
      return at_once;
    case DialogAnswers::Given::full:
      break;
  }
  at_once.lines.push_back(refusal(
      id, "invalid dialog line: " + std::to_string(DialogAnswers::kMaxHeldInAll) + " answers (or " +
              std::to_string(DialogAnswers::kMaxHeldBytesInAll / (1024 * 1024)) +
              " MiB of them) are already waiting"));
  return at_once;
}

// ---- The general way --------------------------------------------------------

// A line becomes a request text shared with its call, which the host
// delivers on its event loop; the call's answer is written as it comes,
// after the acknowledgements of the dialog lines that named it. Used by the
// reading thread and the direct lane.
class GeneralWay {
 public:
  GeneralWay(const LineRunnerHost& host, std::shared_ptr<Output> output,
             std::shared_ptr<WaitingLines> waiting, std::shared_ptr<DialogAnswers> answers)
      : host_(host),
        output_(std::move(output)),
        waiting_(std::move(waiting)),
        answers_(std::move(answers)) {}

  // Takes the line (left empty); the lines to write at once, in order (a
  // refusal, a dialog line's answers).
  AtOnce take(SecretText&& taken) const {
    auto text = std::make_shared<const SecretString>(SecretString::take(std::move(taken)));
    if (auto readable = json_scan::check_grammar(text->view()); !readable)
      return {refusal(nullptr, "invalid request line: " + readable.error().message)};
    auto id_text = json_scan::find_member(text->view(), "id");
    auto id = read_request_id(id_text);
    if (!id) return {refusal(nullptr, std::move(id.error().message))};
    if (auto dialog_text = json_scan::find_member(text->view(), "dialog");
        dialog_text && *dialog_text) {
      return give_dialog_answer(*answers_, *id, text->view(), **dialog_text);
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
    // The line, and the one copy of its id that its answer, its dialogs
    // and their slot share (keyed by a digest when it is long).
    const std::size_t bytes = text->size() + (*id_text)->size();
    waiting_->read_one(bytes);
    RequestId request = request_id_of(std::move(*id));
    answers_->request_started(request);
    Invoke call;
    call.command = std::move(**command);
    call.payload = std::move(payload);
    if (*window) call.window = Window{**window};
    call.webview_label = call.window ? call.window->label : "detached";
    call.dialogs = answers_->dialogs_for(request);
    call.responder = Responder([output = output_, waiting = waiting_, answers = answers_, bytes,
                                request = std::move(request)](bool ok, Json value) {
      // The dialog lines that name this request are acknowledged before
      // its answer.
      for (const auto& acknowledgement : answers->take_acknowledgements(request))
        output->write_acknowledgement(*acknowledgement);
      output->emit([&](std::string& out) { write_answer_value(out, request.id.get(), ok, value); });
      // After the answer: what the request left unused is reported after
      // it, never before.
      answers->request_ended(request);
      waiting->answered({1, bytes});
    });
    host_.deliver(std::move(call));
    return {};
  }

 private:
  const LineRunnerHost& host_;
  const std::shared_ptr<Output> output_;
  const std::shared_ptr<WaitingLines> waiting_;
  const std::shared_ptr<DialogAnswers> answers_;
};

// ---- The direct lane --------------------------------------------------------

// A line handed to the direct lane: a plain request in its own buffer, or
// lines the reading thread answered at once (a refusal, a dialog line's
// answer), which the lane writes so that the reading thread never waits for
// the output.
struct Handed {
  SecretText text;       // empty for lines to write
  PlainRequest request;  // views into `text`
  std::string_view key;  // the request's order key, a view into `text`
  AtOnce lines;
  std::size_t bytes = 0;    // what it counts against the bound
  bool past_bound = false;  // a dialog line's, read past the bound

  std::string_view order_key() const { return key; }
};

// The line runner's direct lane: the keyed queue, on a thread of its own,
// answering the plain lines the reading thread hands it, with the direct
// handler where it takes them and the general way where it does not, and
// writing the lines the reading thread answered at once. A plain line comes
// in its own buffer, which the lane wipes and keeps (up to kKeptSpares) for
// a later line, so that a steady stream of acknowledgements allocates
// nothing. Its answers, and the frames an acknowledgement releases, are
// written as every answer is.
//
// Thread-safety: hand_over and write_later from the reading thread, which
// owns the lane; the destructor ends the lane once every line handed over
// is answered.
class DirectLane {
 public:
  DirectLane(const LineRunnerHost& host, Output& output, WaitingLines& waiting,
             const GeneralWay& general, const thread_check::ThreadOwner& reader_thread)
      : host_(host),
        output_(output),
        waiting_(waiting),
        general_(general),
        reader_thread_(reader_thread),
        lane_([this](Handed& handed) { return serve(handed); }, [this](std::size_t) { served(); }) {
  }

  // Takes `line` (a plain request that `request` reads, of order `key`) and
  // leaves in its place an empty buffer with the room reserved for a line.
  void hand_over(SecretText& line, const PlainRequest& request, std::string_view key) {
    reader_thread_.check();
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
    waiting_.read_one(bytes);
    lane_.hand_over(Handed{std::move(room), request, key, {}, bytes, false});
  }

  // Writes `lines` after every line handed over before them; `past_bound`:
  // they answer a dialog line read past the bound.
  void write_later(AtOnce lines, bool past_bound) {
    reader_thread_.check();
    if (lines.empty()) return;
    const std::size_t bytes = lines.bytes();
    waiting_.read_one(bytes, past_bound);
    lane_.hand_over(Handed{{}, {}, {}, std::move(lines), bytes, past_bound});
  }

 private:
  // On the lane's thread: false while the request's session is busy.
  bool serve(Handed& handed) {
    if (handed.text.empty()) {
      write_at_once(handed.lines, output_);
      count_done(handed);
      return true;
    }
    value_.clear();
    const DirectAnswer answered = host_.deliver_direct(handed.request.call, value_);
    if (answered == DirectAnswer::kBusy) return false;
    count_done(handed);
    if (answered == DirectAnswer::kNotTaken) {
      write_at_once(general_.take(std::move(handed.text)), output_);
      return true;
    }
    output_.emit([&](std::string& out) {
      write_answer_text(out, handed.request.id, answered == DirectAnswer::kResolved, value_);
    });
    OPENSSL_cleanse(handed.text.data(), handed.text.size());
    handed.text.clear();
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() < kKeptSpares) spare_.push_back(std::move(handed.text));
    return true;
  }

  void count_done(const Handed& handed) {
    WaitingLines::Count& done = handed.past_bound ? done_past_bound_ : done_within_;
    ++done.lines;
    done.bytes += handed.bytes;
  }

  // After each round of the lane: what it answered makes room.
  void served() {
    waiting_.answered(done_within_, done_past_bound_);
    done_within_ = {};
    done_past_bound_ = {};
  }

  const LineRunnerHost& host_;
  Output& output_;
  WaitingLines& waiting_;
  const GeneralWay& general_;
  const thread_check::ThreadOwner& reader_thread_;
  std::mutex spare_mutex_;         // guards spare_; a leaf lock
  std::vector<SecretText> spare_;  // wiped buffers with a line's room
  // The lane's thread only.
  std::string value_;                    // a direct answer's value, kept from one to the next
  WaitingLines::Count done_within_;      // what this round answered
  WaitingLines::Count done_past_bound_;  // of dialog lines past the bound
  KeyedQueue<Handed> lane_;              // started last, ended first
};

}  // namespace

// ---- The runner ---------------------------------------------------------------

struct LineRunner::State {
  State(int input_fd, OutputTarget output_target, std::size_t max_request_line,
        LineRunnerHost runner_host)
      : input(input_fd),
        limit(max_request_line),
        host(std::move(runner_host)),
        output(std::make_shared<Output>(output_target, host.end_session)),
        waiting(std::make_shared<WaitingLines>()),
        answers(std::make_shared<DialogAnswers>(
            [output = output](const Json& answer_id, const Json& request_id,
                              std::string_view outcome, std::string_view reason) {
              output->write(dropped_answer(answer_id, request_id, reason, outcome));
            })),
        general(host, output, waiting, answers) {
    // Without its wake the runner can still serve; close() then ends only
    // the waits for room, and the input ends the reading as it would.
    if (auto made = platform::WakeSignal::create()) closed.emplace(std::move(*made));
  }

  void read_lines();

  const int input;
  const std::size_t limit;
  const LineRunnerHost host;
  const std::shared_ptr<Output> output;
  const std::shared_ptr<WaitingLines> waiting;
  const std::shared_ptr<DialogAnswers> answers;
  const GeneralWay general;
  std::optional<platform::WakeSignal> closed;  // raised by close(); made before the reader starts
  thread_check::ThreadOwner reader_thread;     // bound as the reader starts
};

void LineRunner::State::read_lines() {
  reader_thread.bind_to_current_thread();
  InputLines lines(input, closed ? closed->fd() : -1, limit, [answers = answers](bool now_waiting) {
    answers->set_input_waiting(now_waiting);
  });
  // A line may carry a password or a passphrase: it is read into a buffer
  // that wipes what it releases, and reserved ahead so that a short line
  // never sits in the string's own inline storage.
  SecretText line;
  line.reserve(kLineReserve);
  const auto renew_line = [&line] {
    line = SecretText();
    line.reserve(kLineReserve);
  };
  // This thread only reads: what it answers at once, and every line in the
  // plain form that the direct handler has a form for, go to the direct
  // lane, which writes the one and answers the other there (or sends it
  // the general way). What an answer waits for (a session's state, held
  // while its output is recorded; the output, which a client that reads
  // and writes on one thread stops reading while it writes) so never
  // stops the reading; only the bound on the lines waiting does.
  // Held by pointer rather than in an optional: g++ 12 at -O3 takes the
  // optional thread inside the lane's queue for uninitialized.
  std::unique_ptr<DirectLane> lane;
  try {
    lane = std::make_unique<DirectLane>(host, *output, *waiting, general, reader_thread);
  } catch (const std::system_error&) {
    // Without its thread the plain lines take the general way, and this
    // thread writes its own answers.
  }
  const auto answer_at_once = [&](AtOnce answered, bool past_bound) {
    if (lane) {
      lane->write_later(std::move(answered), past_bound);
    } else {
      write_at_once(answered, *output);
    }
  };
  // A line read past the bound that is no dialog line (or only the start
  // of one, kMaxDialogLine bytes of it: unfinished), which waits in `line`
  // for room; nothing after it is read before it is taken. (A plain pair
  // rather than an optional, whose read g++ 12 takes for uninitialized at -O1.)
  bool held = false;
  LineRead held_read = LineRead::end;
  for (;;) {
    const WaitingLines::Room room = waiting->room();
    if (room == WaitingLines::Room::closed) break;
    LineRead read = LineRead::end;
    if (room == WaitingLines::Room::any_line) {
      // An unfinished line is read on to its end.
      read = !held || held_read == LineRead::unfinished ? lines.next(line) : held_read;
      held = false;
    } else if (room == WaitingLines::Room::dialog_lines && !held) {
      read = lines.next(line, LineRunner::kMaxDialogLine);
      if (read == LineRead::end) break;
      const std::string_view text(line.data(), line.size());
      if (read == LineRead::line && json_scan::skip_whitespace(text, 0) == text.size()) continue;
      if (read == LineRead::line && is_dialog_line(text)) {
        answer_at_once(general.take(std::move(line)), true);
        renew_line();
      } else {
        held = true;
        held_read = read;
      }
      continue;
    } else {
      // Every dialog still waiting could only take its answer from after
      // the line held, or from lines that cannot be read yet: it is
      // cancelled rather than wait for room that its own answer would make.
      answers->set_input_held(true);
      const bool open = waiting->wait_for_room(held);
      answers->set_input_held(false);
      if (!open) break;
      continue;
    }
    if (read == LineRead::end) break;
    if (read == LineRead::too_long) {
      answer_at_once({refusal(nullptr, "invalid request line: longer than " +
                                           std::to_string(limit) + " bytes")},
                     false);
      continue;
    }
    const std::string_view text(line.data(), line.size());
    if (json_scan::skip_whitespace(text, 0) == text.size()) continue;
    // A view's acknowledgement is read here as it stands: no request text,
    // call or job is made for it. It is a few hundred bytes; a line past
    // the room reserved for it is not scanned twice.
    const auto plain = line.size() <= kLineReserve ? read_plain_request(text) : std::nullopt;
    // It goes to the direct lane when the direct handler has a form for
    // it (a view's acknowledgement); everything else, a write to a
    // terminal included, goes the general way at once.
    if (lane && plain && host.direct_order_key) {
      if (const auto key = host.direct_order_key(plain->call)) {
        lane->hand_over(line, *plain, *key);
        continue;
      }
    }
    answer_at_once(general.take(std::move(line)), false);
    renew_line();
  }
  answers->input_ended();
  if (!waiting->wait_until_idle()) {
    // Closed, and the drain time is over: what is not answered by now would
    // be written after the session's end, if ever. The session ends without
    // it, before the lane is let go, which serves what it still holds.
    output->drop_unwritten();
    host.end_session(1);
    lane.reset();
    return;
  }
  const bool lost = output->lost();
  lane.reset();
  host.end_session(lost ? 1 : 0);
}

LineRunner::LineRunner(int input, std::ostream& output, std::size_t max_request_line,
                       LineRunnerHost host)
    : state_(std::make_unique<State>(input, &output, max_request_line, std::move(host))) {}

LineRunner::LineRunner(int input, int output, std::size_t max_request_line, LineRunnerHost host)
    : state_(std::make_unique<State>(input, output, max_request_line, std::move(host))) {}

LineRunner::~LineRunner() {
  if (reader_.joinable()) reader_.join();
  state_->output->stop();
}

ChannelSink LineRunner::channel_sink() const {
  return [output = state_->output](std::uint32_t id, std::span<const std::uint8_t> message) {
    output->emit([&](std::string& out) { write_channel_line(out, id, message); });
  };
}

void LineRunner::start() {
  // Lines and answers of megabytes come and go one after another, made and
  // freed on different threads. Left to itself, glibc raises the size from
  // which it maps a block of its own to the largest block freed, so such
  // blocks come from the heaps of whichever threads made them, which keep
  // them resident after they go: the runner would hold several times what
  // its bound lets wait. A fixed threshold maps every such block and gives
  // it back when it is freed. (Process-wide: the runner is what the process
  // does.)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  reader_ = std::thread([state = state_.get()] { state->read_lines(); });
}

void LineRunner::close() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  state_->output->drain_until(deadline);
  state_->waiting->close(deadline);
  if (state_->closed) state_->closed->raise();
}

bool LineRunner::stop_writing() {
  const bool lost = state_->output->lost();
  state_->output->stop();
  return lost;
}

}  // namespace tessaline::shell
