// The driver of the window's self-test: the answers to the messages the
// injected self-test script posts to its handler "tessalineSelfTest", each
// a JSON object whose member names the act. It logs a line ({"log"}),
// counts the refused IPC messages ({"refusals"}), drives the native file
// chooser ({"chooser"}, {"choose": path}) and the message dialogs
// ({"dialog": "accept" | "cancel"}), sends bytes on a channel ({"channel",
// "bytes"}), takes pictures of the window ({"screenshot"}, {"x_picture"},
// {"xshot"}), gives the view a person's input as GTK's own events ({"key"},
// {"pointer"} (a move alone), {"click"}), resizes the window ({"resize"}), holds and lets go of the
// recording store's lock as another instance would ({"storage_lock"}),
// opens a popup that holds a GTK grab as an open menu does ({"grab":
// "hold"}), holds the loop for good ({"hold_loop": true}), and ends the
// run ({"finish": status}). Every message is answered once, with a
// text; "false" when it cannot be done.
//
// Thread-safety: the window's loop thread only; the shell owns the driver
// and ends it before the loop's objects go.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/file_io.h"

namespace tessaline::desktop {

// The view a message came from, as the shell holds it: null members once
// gone.
struct SelfTestSender {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Answers one message with its text; may be called after handle() returns
// (a picture waits for the next frame), once.
using SelfTestAnswer = std::function<void(const std::string& text)>;

class SelfTestDriver {
 public:
  // What the driver reaches through the shell, on the loop thread.
  struct Shell {
    // Where {"screenshot": true} writes the PNG of the view; a named shot
    // goes beside it. Nothing: no shot is written.
    std::optional<std::string> screenshot_path;
    std::function<std::uint64_t()> refused_messages;
    // The open file chooser's title and whether it confirms overwrites;
    // nothing while none stands open.
    std::function<std::optional<Json>()> open_chooser;
    // Types `path` into the open chooser and accepts it.
    std::function<bool(const std::string& path)> choose;
    // Sends `bytes` as one message on the channel a view names.
    std::function<bool(const std::string& channel, std::span<const std::uint8_t> bytes)>
        send_on_channel;
    // The status the program exits with once its last window has gone.
    std::function<void(int status)> set_exit_status;
  };

  explicit SelfTestDriver(Shell shell);
  SelfTestDriver(const SelfTestDriver&) = delete;
  SelfTestDriver& operator=(const SelfTestDriver&) = delete;
  // Lets go of every lock it holds and of a wait for one.
  ~SelfTestDriver();

  // One message `text` from `from`'s page.
  void handle(const SelfTestSender& from, std::string_view text, SelfTestAnswer answer);

 private:
  // {"storage_lock": "hold", "under": directory}: takes an exclusive lock on
  // every recording store's lock file (".storage.lock") under `directory`,
  // each on a descriptor of its own, so that the program's own writers wait
  // for it as for another instance; "true" once all are held, "false" when
  // none is found or one stays taken for the program's lock wait.
  // {"storage_lock": "release"}: lets them go; how many milliseconds they
  // were held, or "false" when none was.
  void storage_lock(const Json& message, const SelfTestAnswer& answer);
  // Tries the locks not yet held; answers once all are held or the wait has
  // passed its deadline. True while it should be tried again.
  bool try_storage_locks();
  void end_storage_lock_wait(bool held);

  Shell shell_;
  // The lock files held, or being waited for (`lock_waiting_` those not yet
  // taken); each lock goes with its descriptor.
  std::vector<platform::file_io::ReadableFile> held_locks_;
  std::vector<platform::file_io::ReadableFile> lock_waiting_;
  SelfTestAnswer lock_answer_;  // the hold's answer while it waits
  gint64 lock_deadline_us_ = 0;
  gint64 held_since_us_ = 0;  // when the first of `held_locks_` was taken
  guint lock_wait_source_ = 0;
};

}  // namespace tessaline::desktop
