// The application shell the core is built against: a builder that takes
// plug-ins, managed state by type, one command handler, window-event hooks
// and a setup hook; the built application with its event loop, run events,
// exit prevention and request_exit(status); the calls (invokes) that the
// views send, each with a responder that answers once; byte channels back to
// a view; native dialogs; the access check that runs before every dispatch.
//
// Two implementations: the headless in-process shell (platform/shell/
// headless.h, whose line runner is platform/shell/line_runner.h) and the
// WebKitGTK desktop shell (platform/desktop/desktop_shell.h). Both run the
// event loop, the command handler and the hooks on their loop thread (the
// thread that calls run(); the window's is the one that built it), and the
// direct handler on their direct lane (keyed_queue.h); command tasks
// run on the Runtime's pools (runtime.h). What every shell does with a
// call (the functions at the end, shell.cpp) is here once, and the text of
// an answer is composed once for both (answer_text.h).
//
// Thread-safety: AppHandle, Responder and Channel are safe from any thread;
// managed states are shared by reference and guard their own contents; the
// builder is used on one thread before the build.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/shell/queue_place.h"
#include "platform/shell/runtime.h"

namespace tessaline::shell {

// ---- Windows and events -------------------------------------------------

struct Window {
  std::string label;
};

enum class WindowEventKind { kCloseRequested, kDestroyed, kResized, kMoved, kFocused };

struct WindowEvent {
  WindowEventKind kind;
};

// Handed to the run-event callback with an exit request; prevent() keeps the
// application running.
class ExitControl {
 public:
  void prevent() noexcept { prevented_ = true; }
  bool prevented() const noexcept { return prevented_; }

 private:
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { kReady, kExitRequested, kExit, kOther };
  Kind kind = Kind::kOther;
  int status = 0;                       // the requested or final exit status
  ExitControl* exit_control = nullptr;  // only with kExitRequested
};

// ---- Calls from the views -----------------------------------------------

// The request text a call came in (a line of the headless runner, a message
// of the desktop IPC). It may carry a password or a passphrase, so it lives
// in a buffer that wipes itself once the last call that shares it is done.
using RequestText = std::shared_ptr<const SecretString>;

// The arguments of one call, as the view sent them: either the JSON object
// kept as text (readers take one member at a time, see args.h) or a raw
// byte payload.
class InvokePayload {
 public:
  InvokePayload() : InvokePayload(std::string_view("{}")) {}
  // A copy of the text, in a request text of its own.
  explicit InvokePayload(std::string_view text)
      : InvokePayload(std::make_shared<const SecretString>(text)) {}
  explicit InvokePayload(RequestText text)
      : text_(std::move(text)), offset_(0), length_(text_->size()) {}
  InvokePayload(RequestText text, std::size_t offset, std::size_t length)
      : text_(std::move(text)), offset_(offset), length_(length) {}
  static InvokePayload raw(std::vector<std::uint8_t> bytes) {
    InvokePayload payload;
    payload.raw_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return payload;
  }

  bool is_raw() const noexcept { return raw_ != nullptr; }
  std::string_view json() const noexcept { return text_->view().substr(offset_, length_); }
  std::span<const std::uint8_t> raw_bytes() const noexcept {
    return raw_ ? std::span<const std::uint8_t>(*raw_) : std::span<const std::uint8_t>();
  }

 private:
  RequestText text_;  // shared with the request line; never copied
  std::size_t offset_;
  std::size_t length_;
  std::shared_ptr<const std::vector<std::uint8_t>> raw_;
};

// Answers one call exactly once; later answers are dropped. Copies share the
// one answer.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(Json error) const { answer(false, std::move(error)); }
  bool answered() const noexcept { return state_ && state_->answered.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, Json value) const {
    if (state_ && !state_->answered.exchange(true)) state_->sink(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

class Dialogs;

struct Invoke {
  std::string command;
  InvokePayload payload;
  std::optional<Window> window;  // absent: the calling view belongs to no window
  std::string webview_label;
  bool local_origin = true;  // the view shows the stored front end, not a remote page
  Responder responder;
  // The dialogs this call's own dialogs open through (the headless runner
  // binds answers to their request); null: the application's.
  std::shared_ptr<Dialogs> dialogs;
  // The call's place among the terminals' controls in the order the calls
  // came, which the handler takes as it receives the call (empty for every
  // other call); see queue_place.h.
  QueuePlace place;
};

// A call the handler may answer as it is read, before any Invoke is built
// (the line runner answers it on a thread of its own, never the one that
// reads): the command, the calling view as the shell knows it and the
// arguments' text, all borrowed from the request for the call's length.
// A handler takes it only where answering costs no allocation (a view's
// acknowledgement of output); every other call goes the general way.
struct DirectCall {
  std::string_view command;
  std::optional<std::string_view> window;  // the window's label; absent: none
  std::string_view webview_label;
  bool local_origin = true;
  std::string_view args;  // the arguments object's text; empty: no arguments
};

enum class DirectAnswer : std::uint8_t {
  kNotTaken,  // nothing happened: the call goes the general way
  kResolved,  // `value` holds the answer's JSON text
  kRejected,  // `value` holds the refusal's JSON text
  kBusy,      // nothing happened: what the call needs is held; try it again later
};

// ---- Access check -------------------------------------------------------

// Runs before the command handler sees a call. nothing: admitted; otherwise
// the sentence the call is refused with (for example "Command {} not allowed
// by ACL"), and no handler runs. The generated context supplies it.
class AccessCheck {
 public:
  virtual ~AccessCheck() = default;
  virtual std::optional<std::string> refuse(const Invoke& call) const = 0;
  // Whether refuse() would admit the same call, decided without allocating.
  virtual bool admits(const DirectCall& call) const = 0;
};

// ---- Dialogs ------------------------------------------------------------

struct MessageDialog {
  enum class Kind { kInfo, kWarning };
  std::string title;
  std::string text;
  Kind kind = Kind::kInfo;
  std::optional<std::string> ok_label;      // absent: "OK"
  std::optional<std::string> cancel_label;  // absent: "Cancel"
  std::optional<std::string> parent_window;
};

struct OpenDialog {
  std::string title;
};

struct SaveDialog {
  std::string title;
  std::optional<std::string> parent_window;
  std::string default_name;
  std::string filter_name;
  std::string extension;
  // Whether choosing an existing file asks "Replace?" first: only for saves
  // that do replace it; one that refuses every existing file must not offer to.
  bool confirm_overwrite = false;
};

// A location the user chose: a local file path, or something else (a URL)
// that callers refuse.
struct ChosenLocation {
  bool is_local_path = true;
  std::string value;
};

// Native dialogs; every call blocks until the user answers, so callers run
// them on the blocking pool.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual bool message(const MessageDialog& dialog) = 0;  // true: the confirming button
  // The same, or nothing when the dialog service cannot show the dialog.
  virtual std::optional<bool> try_message(const MessageDialog& dialog) { return message(dialog); }
  virtual std::optional<ChosenLocation> pick_file(const OpenDialog& dialog) = 0;
  virtual std::optional<ChosenLocation> save_file(const SaveDialog& dialog) = 0;
};

// ---- Byte channels ------------------------------------------------------

// A stream of messages from the core to one view (terminal output).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  virtual Result<void> send(std::span<const std::uint8_t> message) = 0;
  // Several messages in order, handed over together, so that a channel
  // whose view waits for messages may wake it once for all of them. Stops at
  // the first message refused (the ones before it were sent) and answers
  // its error.
  virtual Result<void> send_all(std::span<const std::span<const std::uint8_t>> messages) {
    for (const std::span<const std::uint8_t> message : messages) TRY(send(message));
    return {};
  }
};

// ---- Generated context --------------------------------------------------

// A window the shell opens at start: its label, the page it shows (relative
// to the front end's origin), its title and sizes in logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool visible = true;
  bool center = false;
  bool maximized = false;
  bool devtools = false;  // honoured only by a debug build
};

// One answer of the front end's protocol.
struct ProtocolReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers one request of the front end's origin; `path` is the address
// after the origin (query and fragment included). Called from the event
// loop's thread; it must not block on the loop.
using ProtocolHandler = std::function<ProtocolReply(std::string_view path)>;

// What the shell is built from; the core's generated context fills it.
struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::shared_ptr<const AccessCheck> access;  // null: every call reaches the handler
  std::vector<WindowSettings> windows;        // the windows a windowing shell opens
  std::string front_end_origin;               // "scheme://host" the views load from
  ProtocolHandler protocol;                   // serves front_end_origin; empty: nothing
};

// ---- Managed state ------------------------------------------------------

// Managed states by type: each type at most once, never replaced or removed.
// Thread-safety: filled on the builder's thread before the build; read-only
// afterwards.
class StateRegistry {
 public:
  template <class T>
  Result<void> manage(std::unique_ptr<T> state) {
    const std::type_index type(typeid(T));
    if (states_.contains(type)) {
      return fail(std::string("state for type ") + typeid(T).name() + " is already managed");
    }
    states_.emplace(type, std::shared_ptr<void>(std::move(state)));
    order_.push_back(type);
    return {};
  }
  template <class T>
  T* find() const {
    auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : static_cast<T*>(found->second.get());
  }
  // Types in registration order.
  const std::vector<std::type_index>& order() const noexcept { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

// ---- The application ----------------------------------------------------

class AppCore;

// The application handle that commands, hooks and blocking tasks hold; cheap
// to copy, safe from any thread while the application lives.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed state of type T. A missing state is a program fault: all are
  // registered before any call or event can arrive.
  template <class T>
  T& state() const;
  template <class T>
  T* try_state() const;

  // Asks the application to exit with `status`; the shell turns this into an
  // exit request on the event loop (which may be prevented).
  void request_exit(int status) const;
  Runtime& runtime() const;
  // The dialogs of the call this handle was given to, else the
  // application's.
  Dialogs& dialogs() const;
  // The same handle whose dialogs() are `dialogs` (null: the application's).
  AppHandle with_dialogs(std::shared_ptr<Dialogs> dialogs) const;
  // The channel a view passed as an argument (its reference text).
  Result<std::shared_ptr<Channel>> channel(std::string_view reference) const;
  const AppContext& context() const;
  const StateRegistry& states() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<Dialogs> call_dialogs_;  // null: the application's
};

using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;
// Writes the answer's value into `value`, which the caller empties first.
using DirectHandler =
    std::function<DirectAnswer(const AppHandle&, const DirectCall&, std::string& value)>;
// Whether the direct handler has a form for `call` (a view's acknowledgement
// of output has one; every other call of the same command has not): the
// order key of the call (its session), a view into the call's text, or
// nothing when the call goes the general way. Calls of one key are answered
// in the order read and never wait behind another key's. Asked where the
// call is read, so it must not allocate.
using DirectTakes = std::function<std::optional<std::string_view>(const DirectCall& call)>;
using WindowEventHook = std::function<void(const AppHandle&, const Window&, const WindowEvent&)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventCallback = std::function<void(const AppHandle&, RunEvent&)>;

// What a builder collects for the application besides its states: the
// handlers and hooks every shell runs. The builder fills one and hands it
// over whole (Builder::hand_over), so a thing a builder collects is added
// here and to the builder only, never to each shell.
struct Registered {
  CommandHandler handler = [](const AppHandle&, Invoke&) { return false; };
  DirectHandler direct_handler;  // empty: every call goes the general way
  DirectTakes direct_takes;      // empty: the handler may take any command
  std::vector<WindowEventHook> window_hooks;
  SetupHook setup = [](const AppHandle&) -> Result<void> { return {}; };
};

// What every shell shares: the registered parts and the services behind the
// handle. Implementations derive from it.
class AppCore {
 public:
  virtual ~AppCore() = default;
  virtual void request_exit(int status) = 0;
  virtual Runtime& runtime() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Result<std::shared_ptr<Channel>> channel(std::string_view reference) = 0;

  StateRegistry states;
  AppContext context;
  // Set by the build, read-only afterwards; each shell says on which of its
  // threads each is called.
  Registered registered;
};

template <class T>
T& AppHandle::state() const {
  T* found = core_->states.find<T>();
  if (found == nullptr) std::terminate();
  return *found;
}
template <class T>
T* AppHandle::try_state() const {
  return core_->states.find<T>();
}
inline void AppHandle::request_exit(int status) const {
  core_->request_exit(status);
}
inline Runtime& AppHandle::runtime() const {
  return core_->runtime();
}
inline Dialogs& AppHandle::dialogs() const {
  return call_dialogs_ ? *call_dialogs_ : core_->dialogs();
}
inline AppHandle AppHandle::with_dialogs(std::shared_ptr<Dialogs> dialogs) const {
  AppHandle scoped = *this;
  scoped.call_dialogs_ = std::move(dialogs);
  return scoped;
}
inline Result<std::shared_ptr<Channel>> AppHandle::channel(std::string_view reference) const {
  return core_->channel(reference);
}
inline const AppContext& AppHandle::context() const {
  return core_->context;
}
inline const StateRegistry& AppHandle::states() const {
  return core_->states;
}

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle handle() = 0;
  // Runs the event loop on the calling thread: the setup hook once when the
  // loop has started, the callback for every run event. Returns the exit
  // status once the loop has ended (the desktop shell never returns).
  virtual int run(RunEventCallback on_run_event) = 0;
  // Ends the session as its user would, from any thread: the desktop shell
  // closes its windows, the headless line runner takes it as the end of its
  // input (a runner that serves no lines ends at once as it would), and
  // the exit follows under the run-event callback's rules. Repeating it
  // adds nothing. `release` runs once, on any thread, when nothing the user
  // could still finish is left: at once for the line runner, whose end of
  // input then waits for the calls in flight, and for the desktop shell once
  // the last window's page has answered its close request (or its time limit
  // passed), since that page may still need a peer to stop its recordings.
  virtual void close_session(std::function<void()> release = {}) = 0;
};

// Plug-ins the program may add; the shell adds its built-in ones itself.
enum class Plugin { kDialog };

// Collects everything before the build. Subclasses build their application.
class Builder {
 public:
  virtual ~Builder() = default;

  void plugin(Plugin plugin) { plugins_.push_back(plugin); }
  template <class T>
  Result<void> manage(std::unique_ptr<T> state) {
    return states_.manage(std::move(state));
  }
  void invoke_handler(CommandHandler handler) { registered_.handler = std::move(handler); }
  // Calls a shell may answer as it reads them, off the thread that reads
  // them (the line runner's direct lane, the window's view lane).
  // `takes` names the calls it may take and their order keys (empty: any
  // call, all of one key); the others never wait behind them.
  void direct_handler(DirectHandler handler, DirectTakes takes = {}) {
    registered_.direct_handler = std::move(handler);
    registered_.direct_takes = std::move(takes);
  }
  void on_window_event(WindowEventHook hook) {
    registered_.window_hooks.push_back(std::move(hook));
  }
  void setup(SetupHook hook) { registered_.setup = std::move(hook); }

  virtual Result<std::unique_ptr<Application>> build(AppContext context) = 0;

  const StateRegistry& states() const noexcept { return states_; }
  const std::vector<Plugin>& plugins() const noexcept { return plugins_; }

 protected:
  // Moves everything collected, and `context`, into the application a
  // build makes; the builder holds nothing afterwards.
  void hand_over(AppContext context, AppCore& core) {
    core.states = std::move(states_);
    core.context = std::move(context);
    core.registered = std::move(registered_);
  }

 private:
  std::vector<Plugin> plugins_;
  StateRegistry states_;
  Registered registered_;
};

// The shell's own answers. "Command <name> not found", where a plug-in key
// ("plugin:tray|new") is named by its command ("new").
std::string command_not_found(std::string_view command);

// What every shell does with a call from a view: the access check first
// (its sentence refuses the call), then the handler; a plug-in key or a
// name the handler does not know gets command_not_found.
void deliver_invoke(const AppContext& context, const CommandHandler& handler, const AppHandle& app,
                    Invoke call);

// The same for a call read in place: the access check first, then the
// handler; a call the check would refuse, a plug-in key or one the handler
// does not take is kNotTaken, and deliver_invoke then answers it.
DirectAnswer deliver_direct(const AppContext& context, const DirectHandler& handler,
                            const AppHandle& app, const DirectCall& call, std::string& value);
// The order key of a call that may go to deliver_direct at all (there is a
// direct handler, the command is no plug-in key, and the direct takes,
// empty: any call, name it with its key; empty takes give one key for every
// call), or nothing: the call goes the general way. Allocates nothing.
std::optional<std::string_view> direct_order_key(const Registered& registered,
                                                 const DirectCall& call);

// A view names a channel as "__CHANNEL__:<id>"; the id, or nothing.
inline constexpr std::string_view kChannelReferencePrefix = "__CHANNEL__:";
std::optional<std::uint32_t> parse_channel_reference(std::string_view reference);

}  // namespace tessaline::shell
