/*
 * Boxes each job on the heap for GLib's default context, and runs it inline instead when
 * post_to_loop is called on the bound thread.
 */
#include "platform/desktop/main_loop.h"

#include <glib.h>

namespace tessaline::desktop {
namespace {

// A job handed to GLib: run once on the loop, then freed by GLib.
gboolean run_boxed_job(gpointer data) {
  loop_thread().check();
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_boxed_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

thread_check::ThreadOwner& loop_thread() {
  static thread_check::ThreadOwner owner;
  return owner;
}

void queue_on_loop(std::function<void()> job) {
  // Default priority puts jobs ahead of GTK's redraws, which run at idle priorities.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed_job, new std::function<void()>(std::move(job)),
                  free_boxed_job);
}

void post_to_loop(std::function<void()> job) {
  // A job run here overtakes those still queued.
  if (loop_thread().on_owner_thread()) {
    job();
    return;
  }
  queue_on_loop(std::move(job));
}

bool on_loop_thread() {
  // False on the loop's own thread until the loop runs; run_on_loop then still returns, since
  // post_to_loop runs the job inline before the wait.
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace tessaline::desktop
