#include "platform/desktop/desktop_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <utility>

#include "common/base64.h"
#include "common/secret.h"
#include "common/thread_check.h"
#include "platform/close_backstop.h"
#include "platform/desktop/glib_ownership.h"
#include "platform/desktop/main_loop.h"
#include "platform/desktop/network_process.h"
#include "platform/desktop/page_outbox.h"
#include "platform/desktop/self_test_driver.h"
#include "platform/shell/answer_text.h"
#include "platform/shell/exit_request.h"
#include "platform/shell/json_scan.h"
#include "platform/shell/keyed_queue.h"
#include "platform/url_opener.h"

namespace tessaline::desktop {
namespace {

// The handler name the bridge posts to, and the world it lives in. Scripts
// of the page run in the main world and cannot see it.
constexpr const char* kIpcHandler = "tessaline";
constexpr const char* kIpcWorld = "tessaline-ipc";
constexpr const char* kSelfTestHandler = "tessalineSelfTest";

// How long a window waits for its page before it closes anyway: the page
// gives each recording's stop a few seconds of its own, and a page that
// hangs must not keep the window (or the exit after it) for ever.
constexpr guint kCloseWaitLimitSeconds = 8;
// The limit above runs on the loop. A loop held past it, by a call that
// never returns, would keep the window for ever: the process ends this long
// after the last window's close was asked for, unless that window has gone.
constexpr std::chrono::seconds kCloseBackstopLimit{kCloseWaitLimitSeconds + 4};
constexpr int kUnclosedWindowStatus = 1;
// How long the program's end waits for WebKit's network process to write
// the pages' storage: past its own watchdog's ten seconds it ends by itself
// whether written or not.
constexpr std::chrono::milliseconds kStorageWriteLimit{12'000};

// The backstop's end, on its own thread while the loop may hold anything:
// no GTK, and no stdio, whose locks the held loop may own.
[[noreturn]] void end_unclosed_window() {
  static constexpr char kLine[] =
      "tessaline: the window's loop did not carry out its close in time; ending\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::_Exit(kUnclosedWindowStatus);
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JavaScript string literal of `text` (JSON's escaping is valid JS).
std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// ---- Dialogs ----------------------------------------------------------------

class GtkDialogs final : public shell::Dialogs {
 public:
  // Looks up the parent window by label on the loop thread.
  using ParentLookup = std::function<GtkWindow*(const std::optional<std::string>&)>;
  explicit GtkDialogs(ParentLookup parent) : parent_(std::move(parent)) {}

  bool message(const shell::MessageDialog& dialog) override {
    return run_on_loop<bool>([&] {
      GtkWidget* widget = gtk_message_dialog_new(parent_(dialog.parent_window), GTK_DIALOG_MODAL,
                                                 dialog.kind == shell::MessageDialog::Kind::kWarning
                                                     ? GTK_MESSAGE_WARNING
                                                     : GTK_MESSAGE_INFO,
                                                 GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
      gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.value_or("Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.value_or("OK").c_str(),
                            GTK_RESPONSE_OK);
      ShownDialog shown(*this, widget);
      return shown.run() == GTK_RESPONSE_OK;
    });
  }

  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog& dialog) override {
    return run_on_loop<std::optional<shell::ChosenLocation>>([&] {
      GtkWidget* widget = gtk_file_chooser_dialog_new(
          dialog.title.c_str(), parent_(std::nullopt), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      ShownDialog shown(*this, widget);
      return run_chooser(shown, dialog.title);
    });
  }

  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog& dialog) override {
    return run_on_loop<std::optional<shell::ChosenLocation>>([&] {
      GtkWidget* widget = gtk_file_chooser_dialog_new(
          dialog.title.c_str(), parent_(dialog.parent_window), GTK_FILE_CHOOSER_ACTION_SAVE,
          "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, dialog.confirm_overwrite);
      if (!dialog.default_name.empty()) {
        gtk_file_chooser_set_current_name(chooser, dialog.default_name.c_str());
      }
      if (!dialog.extension.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + dialog.extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
      }
      ShownDialog shown(*this, widget);
      return run_chooser(shown, dialog.title);
    });
  }

  // ---- The window's close, on the loop thread -----------------------------
  // Ends every open dialog as its Cancel would, and answers each one asked
  // for from now on the same way without showing it: the window is closing,
  // and a dialog's nested run would keep the loop (and the close) waiting
  // for a person who has already chosen to leave.
  void close_all() {
    closing_ = true;
    for (GtkWidget* widget : std::vector<GtkWidget*>(open_))
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  }

  // ---- For the self-test driver, on the loop thread ----------------------
  // The file chooser standing open: its title and whether it asks before
  // replacing a file; nothing when none is open.
  std::optional<Json> open_chooser() const {
    if (!chooser_) return std::nullopt;
    return Json{
        {"title", chooser_title_},
        {"confirm_overwrite", static_cast<bool>(gtk_file_chooser_get_do_overwrite_confirmation(
                                  GTK_FILE_CHOOSER(chooser_)))}};
  }
  // Types `path` into the open chooser and presses its accept button, as a
  // user would (a chooser that confirms overwrites then asks first). The
  // press runs after the caller's reply, since it may run a dialog of its own.
  bool choose(const std::string& path) {
    if (!chooser_) return false;
    const std::filesystem::path chosen(path);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_);
    gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
    else
      gtk_file_chooser_set_filename(chooser, path.c_str());
    GtkWidget* accept =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser_), GTK_RESPONSE_ACCEPT);
    if (!accept) return false;
    // An open chooser selects the file only once its folder has loaded, and
    // an accept before that does nothing: the press waits for the selection
    // (a few seconds at most).
    struct Press {
      GtkWidget* chooser;
      GtkWidget* button;
      std::string path;
      bool save;
      int waits = 0;
    };
    g_object_ref(chooser_);
    g_object_ref(accept);
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* press = static_cast<Press*>(data);
          GCharPtr selected{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(press->chooser))};
          const bool ready = press->save || (selected.text && press->path == selected.text) ||
                             ++press->waits > 250;
          if (!ready) return G_SOURCE_CONTINUE;
          gtk_button_clicked(GTK_BUTTON(press->button));
          g_object_unref(press->button);
          g_object_unref(press->chooser);
          delete press;
          return G_SOURCE_REMOVE;
        },
        new Press{chooser_, accept, path,
                  gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE});
    return true;
  }

 private:
  // One dialog from its making to its task's answer: listed as open while
  // it runs, destroyed with its parent window, and destroyed by the task
  // once answered. The reference held keeps it readable after a run that
  // ended because the dialog was destroyed under it.
  class ShownDialog {
   public:
    ShownDialog(GtkDialogs& owner, GtkWidget* widget)
        : owner_(owner), widget_(GTK_WIDGET(g_object_ref(widget))) {
      gtk_window_set_destroy_with_parent(GTK_WINDOW(widget_), TRUE);
    }
    ShownDialog(const ShownDialog&) = delete;
    ShownDialog& operator=(const ShownDialog&) = delete;
    ~ShownDialog() {
      gtk_widget_destroy(widget_);
      g_object_unref(widget_);
    }
    GtkWidget* widget() const { return widget_; }
    int run() {
      if (owner_.closing_) return GTK_RESPONSE_CANCEL;
      owner_.open_.push_back(widget_);
      const int response = gtk_dialog_run(GTK_DIALOG(widget_));
      std::erase(owner_.open_, widget_);
      return response;
    }

   private:
    GtkDialogs& owner_;
    GtkWidget* widget_;
  };

  std::optional<shell::ChosenLocation> run_chooser(ShownDialog& shown, const std::string& title) {
    GtkWidget* widget = shown.widget();
    chooser_ = widget;
    chooser_title_ = title;
    const int response = shown.run();
    chooser_ = nullptr;
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    GCharPtr path{gtk_file_chooser_get_filename(chooser)};
    if (path.text) return shell::ChosenLocation{true, path.text};
    GCharPtr uri{gtk_file_chooser_get_uri(chooser)};
    if (uri.text) return shell::ChosenLocation{false, uri.text};
    return std::nullopt;
  }

  ParentLookup parent_;
  // The chooser in gtk_dialog_run, for the self-test driver; both touched on
  // the loop thread only.
  GtkWidget* chooser_ = nullptr;
  std::string chooser_title_;
  // The dialogs in their runs, innermost last, and whether the window is
  // closing; loop thread only.
  std::vector<GtkWidget*> open_;
  bool closing_ = false;
};

class DesktopChannel;

struct View {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageOutbox> outbox;  // while `view` is
  // A close of this window was asked for and its page is told (it stops
  // each open recording first); the window goes when the page has answered
  // or the wait's limit has passed, whichever comes first.
  bool close_asked = false;
  guint close_limit_source = 0;
  int last_width = -1;
  int last_height = -1;
  int last_x = -1;
  int last_y = -1;
};

struct ReplyTarget;

struct DesktopParts final : shell::AppCore {
  DesktopParts(const DesktopOptions& options)
      : options_(options),
        runtime_({.worker_threads = options.worker_threads,
                  .blocking_threads = options.blocking_threads,
                  .blocking_threads_limit = options.blocking_threads_limit,
                  .storage_threads = options.storage_threads,
                  .session_threads = options.session_threads,
                  .keyring_threads = options.keyring_threads}),
        dialogs_([this](const std::optional<std::string>& label) { return parent_window(label); }) {
  }
  ~DesktopParts() {
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (link_poll_source_) g_source_remove(link_poll_source_);
    // A close still waiting for its page when the loop ended: its limit
    // names this object.
    for (const auto& [label, view] : views_)
      if (view->close_limit_source) g_source_remove(view->close_limit_source);
    for (LinkLaunch& link : link_launches_) link.launch->stop();
  }
  DesktopParts(const DesktopParts&) = delete;
  DesktopParts& operator=(const DesktopParts&) = delete;

  void request_exit(int status) override {
    post_to_loop([this, status] { exit_request(status); });
  }
  shell::Runtime& runtime() override { return runtime_; }
  shell::Dialogs& dialogs() override { return dialogs_; }
  Result<std::shared_ptr<shell::Channel>> channel(std::string_view reference) override;

  // ---- Loop thread only ---------------------------------------------------
  GtkWindow* parent_window(const std::optional<std::string>& label) {
    auto found = views_.find(label.value_or(std::string("main")));
    if (found == views_.end() || !found->second->window) return nullptr;
    return GTK_WINDOW(found->second->window);
  }

  void window_event(const std::string& label, shell::WindowEventKind kind) {
    loop_thread().check();
    for (auto& hook : registered.window_hooks)
      hook(handle_, shell::Window{label}, shell::WindowEvent{kind});
  }

  // A close of `view`'s window was asked for (its close button, the window
  // manager's close, or the session's end): true while the window stays to
  // let its page finish what must not be cut off, false when it may go now.
  // The main window's close first ends its open dialogs as cancelled.
  bool close_requested(View& view) {
    if (view.label == "main") dialogs_.close_all();
    window_event(view.label, shell::WindowEventKind::kCloseRequested);
    const bool held = hold_close(view);
    if (std::ranges::all_of(views_, [](const auto& entry) {
          return !entry.second->window || entry.second->close_asked;
        }))
      close_backstop_.arm();
    return held;
  }
  // The same close asked for by the program rather than by GTK's delete
  // event: the window goes at once unless its page holds it.
  void close_window(View& view) {
    if (!close_requested(view) && view.window) gtk_widget_destroy(view.window);
  }
  bool hold_close(View& view);
  // Every event of the display passes here first. GTK drops, unsaid, the
  // close of a window while its window group's grab is held by another
  // toplevel: a modal dialog, an open menu, a web page's list or completion
  // popup. The close of a view's window is taken here instead, before GTK's
  // grab handling, so whatever stands open a close is never lost.
  static void on_display_event(GdkEvent* event, gpointer data);
  // The page has answered the close, or the wait's limit has passed.
  void release_close(View& view);

  // Lets the web context go once the loop has ended and waits, within a
  // bound, for WebKit's network processes to end: each writes what the
  // pages kept in local storage (the tenant and workspace a person chose a
  // moment ago) only once its connection to this process has closed, and
  // a program that ended first would leave that write to an orphan, still
  // writing once the program has gone, or ended unwritten by WebKit's
  // watchdog on a slow disk. While a window is left (an exit the program
  // asked for) its view holds the context: the write is then WebKit's own.
  void end_web_context() {
    loop_thread().check();
    if (!web_context_) return;
    if (std::ranges::any_of(views_, [](const auto& entry) { return entry.second->window; })) {
      return;
    }
    const std::vector<platform::UniqueFd> network = network_processes();
    g_object_unref(std::exchange(web_context_, nullptr));
    if (!await_ends(network, kStorageWriteLimit)) {
      std::fputs("tessaline: the web view's storage was not written in time; ending\n", stderr);
    }
  }

  void exit_request(int status) {
    loop_thread().check();
    if (!shell::run_exit_request(on_run_event_, handle_, exit_, status)) return;
    // A dialog's nested run would keep the loop from ending.
    dialogs_.close_all();
    if (loop_) g_main_loop_quit(loop_);
  }

  // The origin of what the view shows now, from the view itself.
  bool shows_front_end(WebKitWebView* view) const {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_front_end_address(uri);
  }
  bool is_front_end_address(std::string_view uri) const {
    return !context.front_end_origin.empty() && uri.starts_with(context.front_end_origin) &&
           uri.size() > context.front_end_origin.size() &&
           uri[context.front_end_origin.size()] == '/';
  }

  void deliver(shell::Invoke call) {
    shell::deliver_invoke(context, registered.handler, handle_, std::move(call));
  }
  // A call for the view lane, of the order `key` (its session), a view into
  // the call's own text.
  struct ViewCall {
    shell::Invoke call;
    std::shared_ptr<ReplyTarget> target;
    std::string_view key;
    std::string_view order_key() const { return key; }
  };
  // Answers a call on the view lane: with the direct handler where it takes
  // it, otherwise back on the loop the general way; false while its session
  // is busy.
  bool serve_view_call(ViewCall& item);

  using MessageMember = void (DesktopParts::*)(View&, JSCValue*, WebKitScriptMessageReply*);
  // The handler `name` in `world` (null: the page's world) of one view's
  // content manager, answered by `member`.
  void add_reply_handler(WebKitUserContentManager* content, const char* name, const char* world,
                         View* view, MessageMember member);
  void open_window(const shell::WindowSettings& settings);
  void on_ipc_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_self_test_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  // Hands a link the page asked to open in a new window to the system's
  // browser when it is an http or https address; every other is ignored.
  void open_link(std::string_view uri);
  static gboolean poll_link_launches(gpointer data);
  // Delivers the messages, base64 texts in order, in one script.
  void send_to_page(std::uint32_t channel, std::vector<std::string> base64_texts);

  DesktopOptions options_;
  shell::Runtime runtime_;
  GtkDialogs dialogs_;
  shell::AppHandle handle_;
  // Of the registered parts (AppCore), the direct handler is called on the
  // view lane; the rest, its takes included, run on the loop.
  // The view lane: the calls the direct handler has a form for (a page's
  // acknowledgements of output), answered off the loop in the order the
  // pages sent them for each session, and never behind another session's.
  // A page sends an acknowledgement without waiting for the last one's
  // answer: they are cumulative, and applied in order none names a frame the
  // one before has already let go. Made by the builder; ended before the
  // runtime.
  std::optional<shell::KeyedQueue<ViewCall>> view_lane_;
  shell::RunEventCallback on_run_event_;

  // Loop thread only.
  WebKitWebContext* web_context_ = nullptr;  // owned; let go at the loop's end
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<View>> views_;
  shell::ExitState exit_;
  int self_test_status_ = 0;
  std::optional<std::string> self_test_source_;
  // Answers the self-test script's messages; made with the source.
  std::optional<SelfTestDriver> self_test_driver_;
  std::uint64_t refused_messages_ = 0;

  // Browsers started for links; each is polled until it exits, at most
  // kLinkLaunchLimit, then stopped. Loop thread only.
  std::shared_ptr<platform::UrlOpener> url_opener_ = platform::make_spawn_url_opener();
  struct LinkLaunch {
    std::unique_ptr<platform::OpenerLaunch> launch;
    gint64 deadline_us;
  };
  std::vector<LinkLaunch> link_launches_;
  guint link_poll_source_ = 0;

  std::atomic<bool> main_view_gone_{false};  // set on the loop when window "main" goes

  // Armed when the last window's close is asked for (on the loop, or by
  // the session's close from any thread); disarmed once that window has
  // gone, after which the exit is the loop's ordinary one.
  platform::CloseBackstop close_backstop_{kCloseBackstopLimit, &end_unclosed_window};

  // What a session's close lets go once its last window's page has answered
  // (close_session); run at most once. Loop thread only.
  std::function<void()> session_release_;

  // The page opens a new number for each view it attaches; a channel lives
  // while something holds it (a session's attachment), so the map keeps
  // only weak references and is swept of ended ones whenever it has doubled
  // since the last sweep: it stays within twice the channels in use.
  std::mutex channels_mutex_;  // guards the two below; a leaf lock
  std::map<std::uint32_t, std::weak_ptr<DesktopChannel>> channels_;
  std::size_t channels_after_sweep_ = 0;
};

// Messages for one channel id, delivered to the page of window "main" in
// the order they were sent.
class DesktopChannel final : public shell::Channel {
 public:
  DesktopChannel(std::uint32_t id, DesktopParts& parts) : id_(id), parts_(parts) {}
  std::uint32_t id() const override { return id_; }
  Result<void> send(std::span<const std::uint8_t> message) override {
    if (parts_.main_view_gone_.load()) return fail("the window's view is gone");
    std::vector<std::string> texts;
    texts.push_back(base64_encode(message));
    parts_.send_to_page(id_, std::move(texts));
    return {};
  }
  // One turn of the loop and one script for the whole batch: an output
  // event and its bytes (or several frames the pump sends at once) cost the
  // page one evaluation instead of one each.
  Result<void> send_all(std::span<const std::span<const std::uint8_t>> messages) override {
    if (parts_.main_view_gone_.load()) return fail("the window's view is gone");
    if (messages.empty()) return {};
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const std::span<const std::uint8_t> message : messages)
      texts.push_back(base64_encode(message));
    parts_.send_to_page(id_, std::move(texts));
    return {};
  }

 private:
  std::uint32_t id_;
  DesktopParts& parts_;
};

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // The asking view's channel messages, sent before the answer.
  std::shared_ptr<PageOutbox> outbox;
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;
  // The last holder may be a worker thread whose responder was dropped
  // unanswered; WebKit's objects are released on the loop.
  ~ReplyTarget() {
    auto release = [reply = reply, context = context, outbox = std::move(outbox)] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_loop_thread()) {
      release();
    } else {
      post_to_loop(release);
    }
  }
  // Loop thread only.
  void answer(const std::string& text) {
    if (outbox) outbox->flush();
    GObjectRef<JSCValue> value(
        jsc_value_new_string_from_bytes(context, g_bytes_new(text.data(), text.size())));
    webkit_script_message_reply_return_value(reply, value.object);
  }
};

Result<std::shared_ptr<shell::Channel>> DesktopParts::channel(std::string_view reference) {
  const auto id = shell::parse_channel_reference(reference);
  if (!id) return fail("invalid channel reference");
  std::lock_guard lock(channels_mutex_);
  auto& slot = channels_[*id];
  std::shared_ptr<DesktopChannel> live = slot.lock();
  if (!live) {
    live = std::make_shared<DesktopChannel>(*id, *this);
    slot = live;
  }
  if (channels_.size() >= 2 * std::max<std::size_t>(channels_after_sweep_, 32)) {
    std::erase_if(channels_, [](const auto& entry) { return entry.second.expired(); });
    channels_after_sweep_ = channels_.size();
  }
  return std::shared_ptr<shell::Channel>(std::move(live));
}

void DesktopParts::send_to_page(std::uint32_t channel, std::vector<std::string> base64_texts) {
  post_to_loop([this, channel, texts = std::move(base64_texts)]() mutable {
    auto found = views_.find("main");
    if (found == views_.end() || !found->second->outbox) return;
    found->second->outbox->add(channel, std::move(texts));
  });
}

void DesktopParts::on_ipc_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
  target->outbox = view.outbox;
  auto answer_now = [&](bool ok, const Json& body) {
    target->answer(shell::answer_text(nullptr, ok, body));
  };
  if (!view.view || !jsc_value_is_string(value)) {
    return answer_now(false, Json("invalid IPC message"));
  }
  // The message may carry a password or a passphrase: it is taken into a
  // request text that wipes itself, and the copy the web view handed over is
  // wiped before it is freed.
  GCharPtr raw{jsc_value_to_string(value)};
  auto text = std::make_shared<const SecretString>(std::string_view(raw.text ? raw.text : ""));
  if (raw.text) OPENSSL_cleanse(raw.text, std::strlen(raw.text));

  if (auto refused = shell::json_scan::find_member(text->view(), "refused"); refused && *refused) {
    ++refused_messages_;
    std::fprintf(stderr, "tessaline: refused an IPC message from a sub-frame or another origin\n");
    return answer_now(false, Json("refused"));
  }
  auto command_text = shell::json_scan::find_member(text->view(), "cmd");
  if (!command_text || !*command_text || (*command_text)->front() != '"') {
    return answer_now(false, Json("invalid IPC message"));
  }
  shell::Invoke call;
  call.command = shell::json_scan::decode_string(**command_text).value_or(std::string());
  if (auto args = shell::json_scan::find_member(text->view(), "args"); args && *args) {
    const auto offset = static_cast<std::size_t>((*args)->data() - text->data());
    call.payload = shell::InvokePayload(text, offset, (*args)->size());
  }
  // Who is calling is what this view is and shows, never the message.
  call.window = shell::Window{view.label};
  call.webview_label = view.label;
  call.local_origin = shows_front_end(view.view);
  call.responder = shell::Responder([target](bool ok, Json body) {
    std::string reply_text = shell::answer_text(nullptr, ok, body);
    post_to_loop([target, reply_text = std::move(reply_text)] { target->answer(reply_text); });
  });
  const shell::DirectCall direct{call.command, std::string_view(view.label), call.webview_label,
                                 call.local_origin, call.payload.json()};
  if (const auto key = shell::direct_order_key(registered, direct); key && view_lane_) {
    view_lane_->hand_over(ViewCall{std::move(call), std::move(target), *key});
    return;
  }
  deliver(std::move(call));
}

bool DesktopParts::serve_view_call(ViewCall& item) {
  shell::Invoke& call = item.call;
  const shell::DirectCall direct{call.command, std::string_view(call.window->label),
                                 call.webview_label, call.local_origin, call.payload.json()};
  std::string value;
  const shell::DirectAnswer answered =
      shell::deliver_direct(context, registered.direct_handler, handle_, direct, value);
  if (answered == shell::DirectAnswer::kBusy) return false;
  if (answered == shell::DirectAnswer::kNotTaken) {
    post_to_loop([this, call = std::move(call)]() mutable { deliver(std::move(call)); });
    return true;
  }
  std::string reply_text;
  shell::write_answer_text(reply_text, std::nullopt, answered == shell::DirectAnswer::kResolved,
                           value);
  post_to_loop([target = std::move(item.target), reply_text = std::move(reply_text)] {
    target->answer(reply_text);
  });
  return true;
}

void DesktopParts::on_self_test_message(View& view, JSCValue* value,
                                        WebKitScriptMessageReply* reply) {
  auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
  GCharPtr raw{jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr};
  self_test_driver_->handle(SelfTestSender{view.window, view.view}, raw.text ? raw.text : "",
                            [target](const std::string& text) { target->answer(text); });
}

namespace {

constexpr gint64 kLinkLaunchLimitUs = 10'000'000;

// An absolute http or https address with a host: the only links that
// leave the window.
bool is_web_address(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool web =
      scheme && host && *host &&
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_uri_unref(parsed);
  return web;
}

}  // namespace

void DesktopParts::open_link(std::string_view uri) {
  if (!is_web_address(uri)) {
    std::fprintf(stderr, "tessaline: ignored a new window that is not a web address\n");
    return;
  }
  auto launch = url_opener_->start(uri);
  if (!launch) {
    std::fprintf(stderr, "tessaline: no browser could be started for a link\n");
    return;
  }
  link_launches_.push_back({std::move(launch), g_get_monotonic_time() + kLinkLaunchLimitUs});
  if (!link_poll_source_)
    link_poll_source_ = g_timeout_add(50, &DesktopParts::poll_link_launches, this);
}

gboolean DesktopParts::poll_link_launches(gpointer data) {
  auto* parts = static_cast<DesktopParts*>(data);
  const gint64 now = g_get_monotonic_time();
  std::erase_if(parts->link_launches_, [now](LinkLaunch& link) {
    if (link.launch->poll() != platform::OpenerLaunch::State::running) return true;
    if (now < link.deadline_us) return false;
    link.launch->stop();
    return true;
  });
  if (!parts->link_launches_.empty()) return G_SOURCE_CONTINUE;
  parts->link_poll_source_ = 0;
  return G_SOURCE_REMOVE;
}

void DesktopParts::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_front_end_address(uri) || !context.protocol) {
    GErrorPtr error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found")};
    webkit_uri_scheme_request_finish_error(request, error.error);
    return;
  }
  shell::ProtocolReply reply = context.protocol(uri.substr(context.front_end_origin.size()));
  const gsize length = reply.body.size();
  GBytes* bytes = g_bytes_new(reply.body.data(), length);
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.object, static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.object, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.object, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.object, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.object);
}

namespace {

// Run in the page's own world: the event each listener of the page may
// hand a promise to (detail.waitUntil), answered once all have settled.
constexpr const char* kCloseRequestScript = R"JS(const waits = [];
window.dispatchEvent(new CustomEvent("tessaline:close-requested",
  {detail: {waitUntil: (promise) => { waits.push(Promise.resolve(promise)); }}}));
await Promise.allSettled(waits);
return true;)JS";

struct CloseAnswer {
  DesktopParts* parts;
  View* view;
};

}  // namespace

bool DesktopParts::hold_close(View& view) {
  if (view.close_asked) return view.close_limit_source != 0;
  view.close_asked = true;
  if (!view.view || !shows_front_end(view.view)) return false;
  view.close_limit_source = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kCloseWaitLimitSeconds,
      +[](gpointer data) -> gboolean {
        auto* answer = static_cast<CloseAnswer*>(data);
        answer->view->close_limit_source = 0;
        std::fprintf(stderr, "tessaline: the page did not answer the close in time; closing\n");
        answer->parts->release_close(*answer->view);
        return G_SOURCE_REMOVE;
      },
      new CloseAnswer{this, &view}, +[](gpointer data) { delete static_cast<CloseAnswer*>(data); });
  // Views live as long as the parts: the answer may come after the window
  // went (then it finds nothing to close) but never after the view's record.
  webkit_web_view_call_async_javascript_function(
      view.view, kCloseRequestScript, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CloseAnswer> answer(static_cast<CloseAnswer*>(data));
        GErrorPtr error;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error.error);
        if (value) g_object_unref(value);
        answer->parts->release_close(*answer->view);
      },
      new CloseAnswer{this, &view});
  return true;
}

void DesktopParts::on_display_event(GdkEvent* event, gpointer data) {
  auto* parts = static_cast<DesktopParts*>(data);
  if (event->type == GDK_DELETE) {
    for (const auto& [label, view] : parts->views_) {
      if (!view->window || gtk_widget_get_window(view->window) != event->any.window) continue;
      parts->close_window(*view);
      return;
    }
  }
  gtk_main_do_event(event);
}

void DesktopParts::release_close(View& view) {
  if (view.close_limit_source) g_source_remove(std::exchange(view.close_limit_source, 0));
  if (view.window) gtk_widget_destroy(view.window);
}

void DesktopParts::add_reply_handler(WebKitUserContentManager* content, const char* name,
                                     const char* world, View* view, MessageMember member) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name, world);
  struct Binding {
    DesktopParts* parts;
    View* view;
    MessageMember member;
  };
  g_signal_connect_data(
      content, (std::string("script-message-with-reply-received::") + name).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* b = static_cast<Binding*>(data);
        (b->parts->*(b->member))(*b->view, value, reply);
        return TRUE;
      }),
      new Binding{this, view, member},
      [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
}

void DesktopParts::open_window(const shell::WindowSettings& settings) {
  auto owned = std::make_unique<View>();
  View* view = owned.get();
  view->label = settings.label;
  views_[settings.label] = std::move(owned);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_reply_handler(content, kIpcHandler, kIpcWorld, view, &DesktopParts::on_ipc_message);
  const std::string bridge = bridge_script(context.front_end_origin);
  WebKitUserScript* bridge_script_object = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge_script_object);
  webkit_user_script_unref(bridge_script_object);

  if (self_test_source_) {
    add_reply_handler(content, kSelfTestHandler, nullptr, view,
                      &DesktopParts::on_self_test_message);
    WebKitUserScript* test_script =
        webkit_user_script_new(self_test_source_->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, test_script);
    webkit_user_script_unref(test_script);
  }

  WebKitSettings* web_settings = webkit_settings_new();
#ifdef NDEBUG
  const bool inspector = false;
#else
  const bool inspector = settings.devtools || g_getenv("TESSALINE_INSPECTOR") != nullptr;
#endif
  webkit_settings_set_enable_developer_extras(web_settings, inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(web_settings, FALSE);
  // The terminal's copy and paste (Ctrl+Shift+C / V and its menu) go through
  // the page's clipboard commands, which WebKitGTK refuses unless allowed.
  // Only our own front end runs in this view: navigation stays on its origin.
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings,
                                                              self_test_source_.has_value());

  view->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "settings",
                                            web_settings, nullptr));
  view->outbox = std::make_shared<PageOutbox>(view->view);
  g_object_unref(content);
  g_object_unref(web_settings);

  // Navigation of a view stays on the front end's origin; about:srcdoc and
  // about:blank are the sub-frames the page may make itself. No view opens
  // another window.
  g_signal_connect(
      view->view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* parts = static_cast<DesktopParts*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // A link the user opened (the page's Ctrl+click) goes to the
          // browser; a window the page opens by itself goes nowhere.
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          if (webkit_navigation_action_is_user_gesture(action)) {
            parts->open_link(
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
          }
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (parts->is_front_end_address(uri) || uri == "about:srcdoc" || uri == "about:blank") {
          return FALSE;
        }
        std::fprintf(stderr, "tessaline: blocked a navigation away from the app\n");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      this);

  // The page's window.open comes here instead: no view is made for it, and
  // a link the user opened goes to the browser.
  g_signal_connect(
      view->view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
        if (webkit_navigation_action_is_user_gesture(action)) {
          static_cast<DesktopParts*>(data)->open_link(
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        }
        return nullptr;
      }),
      this);

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view->window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  gtk_window_set_resizable(window, settings.resizable);
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
    geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->view));

  struct Binding2 {
    DesktopParts* parts;
    View* view;
  };
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(
        view->window, signal, callback, new Binding2{this, view},
        [](gpointer data, GClosure*) { delete static_cast<Binding2*>(data); }, GConnectFlags(0));
  };
  connect("delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* b = static_cast<Binding2*>(data);
            return b->parts->close_requested(*b->view) ? TRUE : FALSE;
          }));
  connect("configure-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
            auto* b = static_cast<Binding2*>(data);
            View& v = *b->view;
            if (event->width != v.last_width || event->height != v.last_height) {
              v.last_width = event->width;
              v.last_height = event->height;
              b->parts->window_event(v.label, shell::WindowEventKind::kResized);
            }
            if (event->x != v.last_x || event->y != v.last_y) {
              v.last_x = event->x;
              v.last_y = event->y;
              b->parts->window_event(v.label, shell::WindowEventKind::kMoved);
            }
            return FALSE;
          }));
  connect("focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* b = static_cast<Binding2*>(data);
            b->parts->window_event(b->view->label, shell::WindowEventKind::kFocused);
            return FALSE;
          }));
  connect("destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* b = static_cast<Binding2*>(data);
            DesktopParts* parts = b->parts;
            const std::string label = b->view->label;
            b->view->window = nullptr;
            b->view->view = nullptr;
            if (auto outbox = std::exchange(b->view->outbox, nullptr)) outbox->forget_view();
            if (label == "main") {
              parts->main_view_gone_.store(true);
              // Its dialogs go with it, answered as cancelled.
              parts->dialogs_.close_all();
            }
            parts->window_event(label, shell::WindowEventKind::kDestroyed);
            bool any_left = false;
            for (const auto& [name, v] : parts->views_) any_left = any_left || v->window;
            // The last window gone asks the application to exit.
            if (!any_left) {
              parts->close_backstop_.disarm();
              if (auto released = std::exchange(parts->session_release_, nullptr)) released();
              const int status = parts->self_test_status_;
              post_to_loop([parts, status] { parts->exit_request(status); });
            }
          }));

  const std::string address = context.front_end_origin + "/" + settings.url;
  webkit_web_view_load_uri(view->view, address.c_str());
  if (settings.visible) gtk_widget_show_all(view->window);
}

class DesktopApplication final : public shell::Application {
 public:
  explicit DesktopApplication(std::shared_ptr<DesktopParts> parts) : parts_(std::move(parts)) {
    parts_->handle_ = shell::AppHandle(parts_);
  }
  ~DesktopApplication() override {
    parts_->view_lane_.reset();
    parts_->runtime_.shutdown();
    parts_->handle_ = shell::AppHandle();
  }

  shell::AppHandle handle() override { return parts_->handle_; }

  // As the user closing each window with its close button: the close
  // request reaches the page, which stops its recordings before the window
  // goes; the last one gone asks for the exit.
  void close_session(std::function<void()> release) override {
    DesktopParts* parts = parts_.get();
    // From the exit signal's reader: armed here, since a held loop would
    // never run what is queued for it.
    parts->close_backstop_.arm();
    queue_on_loop([parts, release = std::move(release)]() mutable {
      if (release && !parts->session_release_) parts->session_release_ = std::move(release);
      bool any_open = false;
      for (const auto& [label, view] : parts->views_) {
        if (!view->window) continue;
        any_open = true;
        parts->close_window(*view);
      }
      if (!any_open) {
        if (auto released = std::exchange(parts->session_release_, nullptr)) released();
        parts->exit_request(parts->self_test_status_);
      }
    });
  }

  int run(shell::RunEventCallback on_run_event) override {
    loop_thread().check();
    DesktopParts& p = *parts_;
    p.on_run_event_ = std::move(on_run_event);
    p.loop_ = g_main_loop_new(nullptr, FALSE);
    for (const auto& settings : p.context.windows) p.open_window(settings);
    if (auto setup = p.registered.setup(p.handle_); !setup) {
      std::fprintf(stderr, "tessaline: setup failed: %s\n", setup.error().message.c_str());
      return 101;
    }
    shell::RunEvent ready{shell::RunEvent::Kind::kReady, 0, nullptr};
    p.on_run_event_(p.handle_, ready);
    if (!p.exit_.done) g_main_loop_run(p.loop_);
    // The loop ended in order (a close asked with no window left to go).
    p.close_backstop_.disarm();
    p.end_web_context();
    return p.exit_.status;
  }

 private:
  std::shared_ptr<DesktopParts> parts_;
};

}  // namespace

std::string bridge_script(std::string_view front_end_origin) {
  // Runs in the isolated world of the top frame. The page asks through
  // window.postMessage({tessalineIpc: {id, cmd, args}}); only a message the
  // top window sent itself, from the front end's origin, is passed on. A
  // sub-frame (or anything else) that posts one is refused and reported.
  std::string script = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tessaline;
  const origin = )JS";
  script += js_string(front_end_origin);
  script += R"JS(;
  if (window.top !== window) return;
  window.addEventListener("message", (event) => {
    const data = event.data;
    if (data === null || typeof data !== "object" || !("tessalineIpc" in data)) return;
    event.stopImmediatePropagation();
    const request = data.tessalineIpc;
    if (event.source !== window || event.origin !== origin || location.origin !== origin) {
      handler.postMessage(JSON.stringify({refused: String(event.origin)})).catch(() => {});
      return;
    }
    if (request === null || typeof request !== "object" || typeof request.cmd !== "string") return;
    const id = request.id;
    let text;
    try {
      text = JSON.stringify({cmd: request.cmd, args: request.args === undefined ? {} : request.args});
    } catch (error) {
      window.postMessage({tessalineReply: {id, reply: JSON.stringify({ok: false, error: String(error)})}}, "*");
      return;
    }
    handler.postMessage(text).then(
      (reply) => window.postMessage({tessalineReply: {id, reply}}, "*"),
      (error) => window.postMessage({tessalineReply: {id, reply: JSON.stringify({ok: false, error: String(error)})}}, "*"));
  }, true);
})();)JS";
  return script;
}

Result<std::unique_ptr<shell::Application>> DesktopBuilder::build(shell::AppContext context) {
  // The program name names the window class and WebKit's data directories.
  g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the window");
  if (context.front_end_origin.find("://") == std::string::npos) {
    return fail("the context names no front-end origin");
  }
  loop_thread().bind_to_current_thread();
  auto parts = std::make_shared<DesktopParts>(options_);
  gdk_event_handler_set(&DesktopParts::on_display_event, parts.get(), nullptr);
  if (options_.self_test_script) {
    auto script = read_text_file(*options_.self_test_script);
    if (!script) return fail("cannot read the self-test script " + *options_.self_test_script);
    parts->self_test_source_ = std::move(*script);
    DesktopParts* driven = parts.get();
    parts->self_test_driver_.emplace(SelfTestDriver::Shell{
        .screenshot_path = options_.screenshot_path,
        .refused_messages = [driven] { return driven->refused_messages_; },
        .open_chooser = [driven] { return driven->dialogs_.open_chooser(); },
        .choose = [driven](const std::string& path) { return driven->dialogs_.choose(path); },
        .send_on_channel =
            [driven](const std::string& reference, std::span<const std::uint8_t> bytes) {
              auto found = driven->channel(reference);
              return found && (*found)->send(bytes);
            },
        .set_exit_status = [driven](int status) { driven->self_test_status_ = status; },
    });
  }
  hand_over(std::move(context), *parts);
  DesktopParts* lane_owner = parts.get();
  parts->view_lane_.emplace(
      [lane_owner](DesktopParts::ViewCall& item) { return lane_owner->serve_view_call(item); });

  parts->web_context_ = webkit_web_context_new();
  const std::string scheme =
      parts->context.front_end_origin.substr(0, parts->context.front_end_origin.find("://"));
  webkit_web_context_register_uri_scheme(
      parts->web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<DesktopParts*>(data)->serve(request);
      },
      parts.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(parts->web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return std::unique_ptr<shell::Application>(new DesktopApplication(std::move(parts)));
}

}  // namespace tessaline::desktop
