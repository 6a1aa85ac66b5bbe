// The asynchronous runtime of the application shell: one pool of worker
// threads for command tasks (Asio coroutines), one pool of blocking threads
// for work that waits on the user, the network or the operating system, one
// pool for the work that waits for the recording store, one for the reads of
// the keyring (the OS credential store), and one pool for a terminal's own
// controls, plus the task frame that moves such work off the workers.
//
// A keyring read waits for the process's one device-key lock and then for
// the keyring, which may have stopped answering: each read is bounded, but
// the reads queue behind that lock. So the keyring pool carries the
// device-key reads and nothing else: a body that reads a device key runs on
// the blocking pool like any other that waits, and hands the read itself to
// the keyring pool (run_keyring_read), waiting there; its network requests
// never run on a keyring thread, so a slow peer holds no read, and a
// request that never reads the keyring (the host's listing, a close, a
// hosted-API request with its sign-in in memory) never waits behind them.
// Both halves are checked (thread_check::check_may_read_keyring and
// check_may_use_network).
//
// Since a blocking body may wait long (a trickling peer, a dialog, a read
// queued at a stopped keyring), the blocking pool grows while every thread
// of it is busy, up to its limit, so that what waits there never makes the
// next request wait for a thread. Its threads stay until shutdown.
//
// A storage body may wait as long for the store's lock, and every thread of
// its pool may be waiting at once; neither a terminal's keys nor a new tab
// may queue behind the storage's waits. So each thread carries its pool's
// contract for its whole life: only a storage thread may wait for the
// store's lock (the others run inside a thread_check::SharedThreadScope), a
// keyring thread is marked as one (thread_check::KeyringThreadScope), and a
// session thread never blocks on a lock at all (thread_check::NoWaitScope):
// a session's controls take their turns there (session_turns.h) and give
// their thread back while their session is held.
//
// Thread-safe: executors may be used from any thread. The Runtime owns the
// pools' threads and joins them in shutdown() (and on destruction), the
// keyring pool's last, so that a body waiting for a read it handed over
// still gets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/poisonable_mutex.h"
#include "platform/shell/asio.h"

namespace tessaline::shell {

using Executor = asio::io_context::executor_type;
class SessionTurns;
namespace detail {
class BodyRunning;
}

struct RuntimeOptions {
  std::size_t worker_threads = 1;
  std::size_t blocking_threads = 1;
  // The most threads the blocking pool grows to; at or below
  // blocking_threads it keeps that many.
  std::size_t blocking_threads_limit = 0;
  std::size_t storage_threads = 1;
  std::size_t session_threads = 1;
  std::size_t keyring_threads = 1;
};

class Runtime {
 public:
  explicit Runtime(const RuntimeOptions& options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor workers() { return workers_.executor(); }
  Executor blocking() { return blocking_.executor(); }
  Executor storage() { return storage_.executor(); }
  Executor keyring() { return keyring_.executor(); }
  Executor sessions() { return sessions_.executor(); }
  // The turns of the terminals' controls on the session pool.
  SessionTurns& session_turns() { return *session_turns_; }

  // Abandons queued work and joins the pools. Running bodies finish first.
  void shutdown();

 private:
  friend class detail::BodyRunning;
  friend void run_keyring_read(const std::function<void()>& read);

  // What a pool's threads may wait for.
  enum class Waits { kAnythingButTheStore, kTheStore, kNothing, kTheKeyring };
  // A pool whose threads the runtime starts itself, so that each carries its
  // contract from its first instruction to its last.
  class Pool {
   public:
    // `keyring`: where this pool's bodies hand their keyring reads (null for
    // the keyring pool itself). Grows to `limit` threads while all are busy.
    Pool(std::size_t threads, std::size_t limit, Waits waits, Pool* keyring);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { join(); }
    Executor executor() { return context_.get_executor(); }
    void stop() { context_.stop(); }
    void join();
    // The pool of the calling thread, or null on a thread of no pool.
    static Pool* current() noexcept;
    Pool* keyring() const noexcept { return keyring_; }
    // A body begins or ends on one of this pool's threads.
    void body_started() noexcept;
    void body_ended() noexcept { busy_.fetch_sub(1); }

   private:
    struct Threads {
      std::vector<std::thread> running;  // joined by join()
      bool joining = false;              // no thread starts once set
    };
    void start_thread(Threads& threads);

    asio::io_context context_;
    asio::executor_work_guard<Executor> work_;
    const Waits waits_;
    const std::size_t limit_;
    Pool* const keyring_;
    std::atomic<std::size_t> busy_{0};     // bodies running now
    std::atomic<std::size_t> started_{0};  // threads started, written under threads_
    // A leaf lock: held only to start or take the threads, never while a
    // body runs.
    PoisonableMutex<Threads> threads_;
  };

  // The keyring pool first: destroyed last, after every body that may still
  // hand it a read.
  Pool keyring_;
  Pool workers_;
  Pool blocking_;
  Pool storage_;
  Pool sessions_;
  // Declared after the pools: its waiting turns and timers go before them.
  std::unique_ptr<SessionTurns> session_turns_;
};

// Runs `read`, a device-key read, on a thread of the keyring pool of the
// runtime whose thread calls it, and waits for its end (its exception comes
// back here). On a keyring thread, or on a thread of no runtime (a test's
// own), it runs in place.
void run_keyring_read(const std::function<void()>& read);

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

// Marks a body running on its pool's thread while it lives, so that a pool
// that grows keeps a thread free for the next body.
class BodyRunning {
 public:
  BodyRunning() noexcept;
  ~BodyRunning();
  BodyRunning(const BodyRunning&) = delete;
  BodyRunning& operator=(const BodyRunning&) = delete;

 private:
  Runtime::Pool* pool_;
};

// The body runs inside a coroutine of its own whose frame owns it (a
// parameter, not a lambda capture), so it lives until the body has run.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_body(F body) {
  const BodyRunning running;
  co_return std::optional<std::invoke_result_t<F&>>(body());
}

template <class F>
asio::awaitable<bool> run_void_body(F body) {
  const BodyRunning running;
  body();
  co_return true;
}

}  // namespace detail

template <class F>
asio::awaitable<Joined<std::invoke_result_t<F&>>> spawn_on(Executor pool, F body) {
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
    const detail::BodyRunning running;
    try {
      body();
    } catch (...) {
    }
  });
}

}  // namespace tessaline::shell
