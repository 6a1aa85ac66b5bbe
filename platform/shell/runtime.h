// The asynchronous runtime of the application shell: one pool of worker
// threads for command tasks (Asio coroutines), one pool of blocking threads
// for work that waits on the user or the operating system, and one pool for
// a terminal's own controls, plus the task frame that moves such work off the
// workers.
//
// A blocking body may wait seconds for the network, a dialog or the storage's
// lock, and every thread of its pool may be waiting at once; a terminal's
// keys must not queue behind them. A session control waits at most on its own
// session's locks, so it runs on a pool of its own.
//
// Thread-safe: executors may be used from any thread. The Runtime owns the
// pools and joins them in shutdown() (and on destruction).
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/shell/asio.h"

namespace tessaline::shell {

class Runtime {
 public:
  Runtime(std::size_t worker_threads, std::size_t blocking_threads,
          std::size_t session_threads = 1);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::thread_pool::executor_type workers() { return workers_.get_executor(); }
  asio::thread_pool::executor_type blocking() { return blocking_.get_executor(); }
  asio::thread_pool::executor_type sessions() { return sessions_.get_executor(); }

  // Abandons queued work and joins the pools. Running bodies finish first.
  void shutdown();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool sessions_;
};

// A blocking body stopped on an internal fault (it threw) or never ran. It
// carries no sentence on purpose: the awaiting command answers with its own.
struct JoinFailure {};

template <class T>
using Joined = std::expected<T, JoinFailure>;

// Runs `body` exactly once on a pool (spawn_blocking: the blocking pool) and
// resumes the awaiting command task with its result. The body owns everything
// it captures. Pass a named body (`auto body = ...; co_await spawn_blocking(rt,
// std::move(body))`): g++ 12 frees a temporary lambda with init-captures
// twice when it is built inside the co_await expression itself.
namespace detail {

// The body runs inside a coroutine of its own whose frame owns it (a
// parameter, not a lambda capture), so it lives until the body has run.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_body(F body) {
  co_return std::optional<std::invoke_result_t<F&>>(body());
}

template <class F>
asio::awaitable<bool> run_void_body(F body) {
  body();
  co_return true;
}

}  // namespace detail

template <class F>
asio::awaitable<Joined<std::invoke_result_t<F&>>> spawn_on(asio::thread_pool::executor_type pool,
                                                           F body) {
  using R = std::invoke_result_t<F&>;
  // A fault of the body comes back as an exception from the await; it is
  // turned into a join failure here so that no fault text reaches a command.
  if constexpr (std::is_void_v<R>) {
    bool ran = false;
    try {
      ran = co_await asio::co_spawn(pool, detail::run_void_body(std::move(body)),
                                    asio::use_awaitable);
    } catch (...) {
      ran = false;
    }
    if (!ran) co_return std::unexpected(JoinFailure{});
    co_return Joined<void>{};
  } else {
    std::optional<R> value;
    try {
      value = co_await asio::co_spawn(pool, detail::run_body(std::move(body)), asio::use_awaitable);
    } catch (...) {
      value.reset();
    }
    if (!value) co_return std::unexpected(JoinFailure{});
    co_return std::move(*value);
  }
}

template <class F>
asio::awaitable<Joined<std::invoke_result_t<F&>>> spawn_blocking(Runtime& runtime, F body) {
  return spawn_on(runtime.blocking(), std::move(body));
}

// The frame for a body whose result nobody awaits: it still runs to its end.
// A fault inside it is contained to the body.
template <class F>
void spawn_blocking_detached(Runtime& runtime, F body) {
  asio::post(runtime.blocking(), [body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
  });
}

}  // namespace tessaline::shell
