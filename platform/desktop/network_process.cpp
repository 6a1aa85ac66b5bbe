#include "platform/desktop/network_process.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/desktop/main_loop.h"
#include "platform/process_table.h"

namespace tessaline::desktop {
namespace {

// The kernel keeps a process's name to 15 bytes: WebKit's
// "WebKitNetworkProcess" reads so.
constexpr std::string_view kNetworkProcessName = "WebKitNetworkPr";

bool network_child(const std::optional<platform::ProcessEntry>& process, pid_t self) {
  return process && process->parent == self && process->name == kNetworkProcessName;
}

}  // namespace

std::vector<platform::UniqueFd> network_processes() {
  std::vector<platform::UniqueFd> found;
  const pid_t self = ::getpid();
  for (const platform::ProcessEntry& process : platform::running_processes()) {
    if (!network_child(process, self)) continue;
    platform::UniqueFd held(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
    // Read again now that the descriptor holds the process: a child that
    // ended and was reaped before the open may have left its number to
    // another process.
    if (held && network_child(platform::read_process(process.pid), self)) {
      found.push_back(std::move(held));
    }
  }
  return found;
}

bool await_ends(const std::vector<platform::UniqueFd>& processes, std::chrono::milliseconds limit) {
  loop_thread().check();
  if (processes.empty()) return true;
  struct Waiting {
    GMainLoop* loop = nullptr;
    std::size_t left = 0;
  };
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Waiting waiting{loop, processes.size()};
  std::vector<GSource*> sources;
  // A pidfd reads ready once its process has ended. A descriptor source
  // calls its callback with the descriptor and condition first: GLib's
  // own cast for it goes through a function type of no arguments.
  GUnixFDSourceFunc ended = +[](gint, GIOCondition, gpointer data) -> gboolean {
    auto* state = static_cast<Waiting*>(data);
    if (--state->left == 0) g_main_loop_quit(state->loop);
    return G_SOURCE_REMOVE;
  };
  for (const platform::UniqueFd& process : processes) {
    GSource* source = g_unix_fd_source_new(process.get(), G_IO_IN);
    g_source_set_callback(source,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ended)),
                          &waiting, nullptr);
    g_source_attach(source, nullptr);
    sources.push_back(source);
  }
  GSource* bound = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      bound,
      +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(bound, nullptr);
  sources.push_back(bound);
  g_main_loop_run(loop);
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_loop_unref(loop);
  return waiting.left == 0;
}

}  // namespace tessaline::desktop
