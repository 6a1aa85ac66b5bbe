// The window's event loop as the rest of the shell reaches it: the thread
// that owns it, and jobs handed to it from any thread.
//
// Thread-safety: loop_thread() is bound once, by the builder, before any
// job is queued; every other function may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/thread_check.h"

namespace tessaline::desktop {

// The loop's thread: the one that builds the shell (GTK is initialised
// there), runs every start-up step before the loop, then runs the loop.
// Every GTK and WebKit call, and every job handed to GLib, runs on it.
thread_check::ThreadOwner& loop_thread();

// Always queued on the default context, whichever thread calls and whether
// or not the loop runs yet: g_main_context_invoke runs a job at once on the
// calling thread when nobody owns the context, which before the loop starts
// means a signal's thread would drive GTK and the run's callbacks unset.
void queue_on_loop(std::function<void()> job);

// Runs `job` on the loop's thread: at once when called there (also before
// the loop runs, as a start-up step), queued for the loop from any other
// thread, whether or not the loop runs yet.
void post_to_loop(std::function<void()> job);

// Whether the calling thread owns the default context (runs the loop now).
bool on_loop_thread();

// Runs `job` on the loop and waits for it; on the loop itself, at once.
template <class T>
T run_on_loop(std::function<T()> job) {
  if (on_loop_thread()) return job();
  struct Shared {
    std::mutex mutex;  // guards result; a leaf lock
    std::condition_variable done;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  post_to_loop([shared, job = std::move(job)] {
    T value = job();
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(value);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, [&] { return shared->result.has_value(); });
  return std::move(*shared->result);
}

}  // namespace tessaline::desktop
