#include "platform/desktop/self_test_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "common/base64.h"
#include "platform/desktop/glib_ownership.h"
#include "platform/desktop/screen_picture.h"

namespace tessaline::desktop {
namespace {

// Focuses the view, as a person's input would find it, and gives its window.
GdkWindow* focus_for_input(GtkWidget* widget) {
  gtk_widget_grab_focus(widget);
  return gtk_widget_get_window(widget);
}

// Hands a synthetic event to GTK as coming from `device`, then frees it.
void dispatch_synthetic(GdkEvent* event, GdkDevice* device) {
  gdk_event_set_device(event, device);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// A key press and release through GTK's own event path into the view, so
// the page sees a real keydown.
void send_key(WebKitWebView* view, guint keyval, bool ctrl, bool shift) {
  GdkWindow* window = focus_for_input(GTK_WIDGET(view));
  GdkDisplay* display = gdk_window_get_display(window);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &count) &&
      count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  guint state = 0;
  if (ctrl) state |= GDK_CONTROL_MASK;
  if (shift) state |= GDK_SHIFT_MASK;
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    dispatch_synthetic(event, keyboard);
  }
}

// The pointer moved to (x, y) of the view, as the mouse would move it; the
// view's pointer device, for what follows.
GdkDevice* send_motion(WebKitWebView* view, double x, double y, guint state) {
  GdkWindow* window = focus_for_input(GTK_WIDGET(view));
  GdkDisplay* display = gdk_window_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.state = state;
  dispatch_synthetic(motion, pointer);
  return pointer;
}

// A pointer click at (x, y) of the view, as the mouse would give it.
void send_click(WebKitWebView* view, double x, double y, bool ctrl) {
  const guint state = ctrl ? GDK_CONTROL_MASK : 0;
  GdkDevice* pointer = send_motion(view, x, y, state);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
    dispatch_synthetic(event, pointer);
  }
}

// The recording store's lock file, as each store under the data directory
// names its own.
constexpr std::string_view kStorageLockName = ".storage.lock";
// A lock file holds nothing; a bigger file of that name is not one.
constexpr std::uint64_t kLockFileBound = 4096;
// How deep under the given directory the stores are looked for.
constexpr int kStorageSearchDepth = 12;

// Every lock file of a store under `directory`, links not followed.
void find_storage_locks(const platform::file_io::FileIo& files,
                        const std::filesystem::path& directory, int depth,
                        std::vector<std::filesystem::path>& found) {
  if (depth > kStorageSearchDepth) return;
  auto listing = files.list_directory(directory);
  if (!listing) return;
  for (;;) {
    auto name = listing->next();
    if (!name || !*name) return;
    auto status = listing->status_of(**name);
    if (!status) continue;
    if (status->kind == platform::file_io::PathKind::directory) {
      find_storage_locks(files, directory / **name, depth + 1, found);
    } else if (status->kind == platform::file_io::PathKind::regular && **name == kStorageLockName) {
      found.push_back(directory / **name);
    }
  }
}

}  // namespace

SelfTestDriver::SelfTestDriver(Shell shell) : shell_(std::move(shell)) {}

SelfTestDriver::~SelfTestDriver() {
  if (lock_wait_source_) g_source_remove(lock_wait_source_);
}

void SelfTestDriver::handle(const SelfTestSender& from, std::string_view text,
                            SelfTestAnswer answer) {
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return answer("false");
  if (message.contains("log")) {
    std::printf("self-test: %s\n", message["log"].dump().c_str());
    std::fflush(stdout);
    return answer("true");
  }
  if (message.contains("refusals")) return answer(std::to_string(shell_.refused_messages()));
  // The native file chooser, driven as a user would: what stands open, and
  // a file typed into it and accepted.
  if (message.contains("chooser")) {
    const auto open = shell_.open_chooser();
    return answer(open ? open->dump() : "null");
  }
  if (message.contains("choose") && message["choose"].is_string()) {
    const bool chosen = shell_.choose(message["choose"].get<std::string>());
    return answer(chosen ? "true" : "false");
  }
  if (message.contains("channel") && message["channel"].is_string() && message.contains("bytes") &&
      message["bytes"].is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const Json& byte : message["bytes"]) bytes.push_back(byte.get<std::uint8_t>());
    const bool sent = shell_.send_on_channel(message["channel"].get<std::string>(), bytes);
    return answer(sent ? "true" : "false");
  }
  if (message.contains("storage_lock")) return storage_lock(message, answer);
  // A named shot goes beside the first: "main-window.png" with the name
  // "assistant" is "main-window-assistant.png". Only lower-case letters,
  // digits and "-", so the name never leaves the directory.
  auto shot_path = [this](const Json& name_value) -> std::optional<std::string> {
    if (!shell_.screenshot_path) return std::nullopt;
    std::string path = *shell_.screenshot_path;
    if (!name_value.is_string()) return path;
    const std::string name = name_value.get<std::string>();
    const bool plain = !name.empty() && name.size() <= 32 && std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return std::nullopt;
    const std::filesystem::path first(path);
    return (first.parent_path() / (first.stem().string() + "-" + name + first.extension().string()))
        .string();
  };
  // The X server's picture (what a person sees, WebGL's drawing included,
  // which the web view's own snapshot leaves out), once the next frame is
  // presented: "x_picture" of the view, answered as base64 PNG for the page
  // to read; "xshot" of the whole window; "screenshot" with "screen" of the
  // view. Each is written beside the screenshots.
  if (message.contains("x_picture") || message.contains("xshot")) {
    const bool whole_window = message.contains("xshot");
    const Json& name = message[whole_window ? "xshot" : "x_picture"];
    auto path = shot_path(name);
    GtkWidget* shown = whole_window ? from.window : GTK_WIDGET(from.view);
    if (!path || !name.is_string() || !shown) return answer("false");
    write_screen_picture_after_paint(
        shown, *path, [answer, whole_window, written_path = *path](bool written) {
          if (!written) return answer("false");
          if (whole_window) return answer("true");
          std::ifstream in(written_path, std::ios::binary);
          const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
          answer(base64_encode(png));
        });
    return;
  }
  if (message.contains("screenshot")) {
    auto path = shot_path(message["screenshot"]);
    if (!path) return answer("false");
    if (message.value("screen", false)) {
      write_screen_picture_after_paint(
          GTK_WIDGET(from.view), std::move(*path),
          [answer](bool written) { answer(written ? "true" : "false"); });
      return;
    }
    struct Job {
      SelfTestAnswer answer;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        from.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GErrorPtr error;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error.error);
          bool written = false;
          if (surface) {
            written =
                cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          job->answer(written ? "true" : "false");
        },
        new Job{answer, std::move(*path)});
    return;
  }
  // A key as the keyboard would give it: press and release through GTK's
  // own event path into the focused view, so the page sees a real keydown.
  if (message.contains("key") && message["key"].is_string()) {
    const guint keyval = gdk_keyval_from_name(message["key"].get<std::string>().c_str());
    if (keyval == GDK_KEY_VoidSymbol || !from.view) return answer("false");
    send_key(from.view, keyval, message.value("ctrl", false), message.value("shift", false));
    return answer("true");
  }
  if (message.contains("click") && message["click"].is_array() && message["click"].size() == 2 &&
      message["click"][0].is_number() && message["click"][1].is_number() && from.view) {
    send_click(from.view, message["click"][0].get<double>(), message["click"][1].get<double>(),
               message.value("ctrl", false));
    return answer("true");
  }
  if (message.contains("pointer") && message["pointer"].is_array() &&
      message["pointer"].size() == 2 && message["pointer"][0].is_number() &&
      message["pointer"][1].is_number() && from.view) {
    send_motion(from.view, message["pointer"][0].get<double>(), message["pointer"][1].get<double>(),
                0);
    return answer("true");
  }
  if (message.contains("resize") && message["resize"].is_array() && message["resize"].size() == 2 &&
      message["resize"][0].is_number_integer() && message["resize"][1].is_number_integer() &&
      from.window) {
    gtk_window_resize(GTK_WINDOW(from.window), message["resize"][0].get<int>(),
                      message["resize"][1].get<int>());
    return answer("true");
  }
  // A message dialog the core opened, answered with its OK button as a
  // person would after reading it: its title and text are the answer
  // ("false" while none shows).
  if (message.contains("dialog") && message["dialog"] == "accept") {
    Json shown_dialog;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
        continue;
      const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
      GCharPtr dialog_text;
      g_object_get(item->data, "text", &dialog_text.text, nullptr);
      shown_dialog =
          Json{{"title", title ? title : ""}, {"text", dialog_text.text ? dialog_text.text : ""}};
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
      break;
    }
    g_list_free(windows);
    return answer(shown_dialog.is_null() ? "false" : shown_dialog.dump());
  }
  // The journeys press every control, some of which open a native dialog
  // that only a person could answer: the shown dialog is cancelled, and its
  // title is the answer ("false" while none shows).
  if (message.contains("dialog") && message["dialog"] == "cancel") {
    std::string title;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (!GTK_IS_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
      const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
      title = shown && *shown ? shown : "dialog";
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
      break;
    }
    g_list_free(windows);
    return answer(title.empty() ? "false" : title);
  }
  // A popup standing open over the window as a menu or a list does, with the
  // GTK grab such a popup takes: while it stands, GTK itself hands no close
  // of another window to that window. It goes with the window.
  if (message.contains("grab") && message["grab"] == "hold" && from.window) {
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_transient_for(GTK_WINDOW(popup), GTK_WINDOW(from.window));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(popup), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(popup), 120, 80);
    gtk_widget_show(popup);
    gtk_grab_add(popup);
    GtkWindowGroup* group = gtk_window_get_group(GTK_WINDOW(from.window));
    return answer(gtk_window_group_get_current_grab(group) == popup ? "true" : "false");
  }
  // The loop held by a call that never returns, as a toolkit's call to a
  // bus that never answers holds it: once this message is answered, the
  // loop says so on standard output and stops for good.
  if (message.contains("hold_loop") && message["hold_loop"] == true) {
    answer("true");
    g_timeout_add(
        100,
        +[](gpointer) -> gboolean {
          std::printf("self-test: the loop is held\n");
          std::fflush(stdout);
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        },
        nullptr);
    return;
  }
  if (message.contains("finish") && message["finish"].is_number_integer()) {
    shell_.set_exit_status(message["finish"].get<int>());
    answer("true");
    // The ordinary path: the window goes, its hooks run, the exit follows.
    if (from.window) gtk_widget_destroy(from.window);
    return;
  }
  answer("false");
}

void SelfTestDriver::storage_lock(const Json& message, const SelfTestAnswer& answer) {
  const Json& act = message["storage_lock"];
  if (act == "release") {
    if (held_locks_.empty()) return answer("false");
    // Closing each descriptor lets its lock go.
    held_locks_.clear();
    return answer(std::to_string((g_get_monotonic_time() - held_since_us_) / 1000));
  }
  // One hold at a time: a second would wait for the first's own locks.
  if (act != "hold" || !message.contains("under") || !message["under"].is_string() ||
      !held_locks_.empty() || lock_answer_)
    return answer("false");
  const platform::file_io::FileIo& files = platform::file_io::system_file_io();
  std::vector<std::filesystem::path> found;
  find_storage_locks(files, message["under"].get<std::string>(), 0, found);
  for (const std::filesystem::path& path : found) {
    auto lock = files.open_regular_for_read(path, kLockFileBound, platform::file_io::Links::refuse);
    if (!lock) {
      lock_waiting_.clear();
      return answer("false");
    }
    lock_waiting_.push_back(std::move(*lock));
  }
  if (lock_waiting_.empty()) return answer("false");
  lock_answer_ = answer;
  lock_deadline_us_ =
      g_get_monotonic_time() +
      std::chrono::duration_cast<std::chrono::microseconds>(platform::file_io::kLockWaitLimit)
          .count();
  if (!try_storage_locks()) return;
  // The program's writers take the lock for each event and let it go at
  // once: tried every millisecond, it is taken between two of them.
  lock_wait_source_ = g_timeout_add(
      1,
      +[](gpointer data) -> gboolean {
        auto* driver = static_cast<SelfTestDriver*>(data);
        if (driver->try_storage_locks()) return G_SOURCE_CONTINUE;
        driver->lock_wait_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

bool SelfTestDriver::try_storage_locks() {
  const platform::file_io::FileIo& files = platform::file_io::system_file_io();
  for (auto lock = lock_waiting_.begin(); lock != lock_waiting_.end();) {
    const auto taken = files.try_lock_exclusive(lock->fd());
    if (!taken) {
      end_storage_lock_wait(false);
      return false;
    }
    if (!*taken) {
      ++lock;
      continue;
    }
    if (held_locks_.empty()) held_since_us_ = g_get_monotonic_time();
    held_locks_.push_back(std::move(*lock));
    lock = lock_waiting_.erase(lock);
  }
  if (lock_waiting_.empty()) {
    end_storage_lock_wait(true);
    return false;
  }
  if (g_get_monotonic_time() >= lock_deadline_us_) {
    end_storage_lock_wait(false);
    return false;
  }
  return true;
}

void SelfTestDriver::end_storage_lock_wait(bool held) {
  // A hold that is not whole holds nothing.
  if (!held) held_locks_.clear();
  lock_waiting_.clear();
  std::exchange(lock_answer_, nullptr)(held ? "true" : "false");
}

}  // namespace tessaline::desktop
