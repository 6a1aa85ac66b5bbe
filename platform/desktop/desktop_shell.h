// The WebKitGTK desktop shell: the shell interface of platform/shell/shell.h
// over GTK 3 windows and WebKitGTK 4.1 web views. Each window of the context
// shows the stored front end under the context's custom URI scheme, served
// by the context's protocol handler. Calls from a page reach the command
// handler through a script message handler that lives in an isolated script
// world of the top frame only; the window label and origin of a call are
// those of the web view that received it. Byte channels are delivered to
// the page's channel function; dialogs are GTK's own. A window asked to
// close (its close button, the window manager's close, or close_session)
// first dispatches "tessaline:close-requested" to its page, whose listeners
// may hand detail.waitUntil a promise; the window goes once they settle or
// after a few seconds, whichever is first. The main window's close ends its
// open dialogs as cancelled, and those asked for after it are answered so
// without showing.
//
// Thread-safety: as the interface says. build(), every start-up step, run()
// and the event loop, every GTK and WebKit call, the command handler and
// the hooks run on one thread, the one that called build() (checked: a call
// elsewhere ends the program). Responders, channels, dialogs and
// request_exit may be used from any thread once build() has returned: on
// that thread they act at once, on any other their work is queued for the
// loop, which runs it once it runs (a dialog's caller waits for it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell.h"

namespace tessaline::desktop {

struct DesktopOptions {
  std::size_t worker_threads = 4;
  std::size_t blocking_threads = 4;
  // The blocking pool grows to this many while every thread of it waits.
  std::size_t blocking_threads_limit = 64;
  std::size_t storage_threads = 4;
  std::size_t session_threads = 4;
  std::size_t keyring_threads = 4;
  // A script injected into every frame of every window, with its own
  // message handler "tessalineSelfTest", which the self-test driver answers
  // (self_test_driver.h). Only the self-test passes one.
  std::optional<std::string> self_test_script;
  // Where {"screenshot": true} writes the PNG of window "main";
  // {"screenshot": "name"} writes it beside, with "-name" before ".png".
  std::optional<std::string> screenshot_path;
};

class DesktopBuilder final : public shell::Builder {
 public:
  explicit DesktopBuilder(DesktopOptions options = {}) : options_(std::move(options)) {}
  // Fails when no display can be opened.
  Result<std::unique_ptr<shell::Application>> build(shell::AppContext context) override;

 private:
  DesktopOptions options_;
};

// The isolated-world bridge script the top frame of every view runs; it is
// the only code that can reach the native handler. Exposed for tests.
std::string bridge_script(std::string_view front_end_origin);

}  // namespace tessaline::desktop
