#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <stdexcept>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/thread_check.h"
#include "platform/shell/runtime.h"
#include "tests/support/command_task.h"

namespace tessaline {
namespace {
namespace task_frame_test {

using shell::Joined;

using test_support::run_on_workers;

TEST(TaskFrame, TheBodyRunsOnceOnTheBlockingPoolAndItsResultComesBack) {
  shell::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  std::atomic<int> runs{0};
  std::thread::id worker;
  std::thread::id blocker;
  const auto result =
      run_on_workers<Joined<std::string>>(runtime, [&]() -> asio::awaitable<Joined<std::string>> {
        worker = std::this_thread::get_id();
        auto body = [&, owned = std::string("moved in")] {
          ++runs;
          blocker = std::this_thread::get_id();
          return owned;
        };
        auto joined = co_await shell::spawn_blocking(runtime, std::move(body));
        co_return joined;
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "moved in");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(worker != blocker);
}

// Each pool's threads carry its contract for their whole life: only the
// storage pool may wait for the recording store, the session pool may not
// block on a lock at all, and of the pools that serve many callers only the
// keyring pool may take the device key's lock (a keyring thread, where no
// network request may start).
TEST(TaskFrame, EachPoolsThreadsCarryItsContract) {
  shell::Runtime runtime({.worker_threads = 1,
                          .blocking_threads = 1,
                          .storage_threads = 1,
                          .session_threads = 1,
                          .keyring_threads = 1});
  struct Waits {
    bool lock = false;
    bool store = false;
    bool keyring_read = false;
    bool network = false;
  };
  const struct {
    const char* pool;
    shell::Executor executor;
    Waits forbidden;
  } cases[] = {
      {"workers", runtime.workers(), {.store = true, .keyring_read = true}},
      {"blocking", runtime.blocking(), {.store = true, .keyring_read = true}},
      {"storage", runtime.storage(), {}},
      {"sessions", runtime.sessions(), {.lock = true, .store = true, .keyring_read = true}},
      {"keyring", runtime.keyring(), {.store = true, .network = true}},
  };
  for (const auto& c : cases) {
    std::promise<Waits> seen;
    asio::post(c.executor, [&seen] {
      seen.set_value({thread_check::waiting_forbidden(), thread_check::store_wait_forbidden(),
                      thread_check::keyring_read_forbidden(), thread_check::on_keyring_thread()});
    });
    const Waits forbidden = seen.get_future().get();
    EXPECT_EQ(forbidden.lock, c.forbidden.lock) << c.pool;
    EXPECT_EQ(forbidden.store, c.forbidden.store) << c.pool;
    EXPECT_EQ(forbidden.keyring_read, c.forbidden.keyring_read) << c.pool;
    EXPECT_EQ(forbidden.network, c.forbidden.network) << c.pool;
  }
}

// A keyring read handed over from a blocking body runs on the keyring pool
// and brings its result, or its fault, back to the body that waits; on a
// keyring thread, or a thread of no runtime, it runs in place.
TEST(TaskFrame, AKeyringReadRunsOnTheKeyringPoolAndComesBack) {
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .keyring_threads = 1});
  struct Seen {
    bool read_on_keyring = false;
    int value = 0;
    bool fault_came_back = false;
  };
  std::promise<Seen> seen;
  asio::post(runtime.blocking(), [&seen] {
    Seen out;
    shell::run_keyring_read([&] {
      out.read_on_keyring = thread_check::on_keyring_thread();
      out.value = 7;
    });
    try {
      shell::run_keyring_read([] { throw std::runtime_error("the read failed"); });
    } catch (const std::runtime_error&) {
      out.fault_came_back = true;
    }
    seen.set_value(out);
  });
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a read handed to the keyring pool never came back";
  const Seen got = answer.get();
  EXPECT_TRUE(got.read_on_keyring);
  EXPECT_EQ(got.value, 7);
  EXPECT_TRUE(got.fault_came_back);
  bool in_place_on_keyring = true;
  shell::run_keyring_read([&] { in_place_on_keyring = thread_check::on_keyring_thread(); });
  EXPECT_FALSE(in_place_on_keyring) << "a thread of no runtime runs its read in place";
}

// While every thread of the blocking pool waits, the pool grows, up to its
// limit: a body sent after three that wait still runs, on a pool that began
// with one thread.
TEST(TaskFrame, TheBlockingPoolGrowsWhileEveryThreadWaits) {
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .blocking_threads_limit = 4});
  std::latch release(1);
  std::latch waiting(3);
  for (int i = 0; i < 3; ++i)
    shell::spawn_blocking_detached(runtime, [&] {
      waiting.count_down();
      release.wait();
    });
  std::promise<void> ran;
  shell::spawn_blocking_detached(runtime, [&] { ran.set_value(); });
  const auto fourth = ran.get_future().wait_for(std::chrono::seconds(20));
  release.count_down();
  EXPECT_EQ(fourth, std::future_status::ready)
      << "a body waited for a blocking thread while three others waited";
  waiting.wait();
}

TEST(TaskFrame, AFailedWorkerBecomesItsCommandsSentence) {
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  const auto answer = run_on_workers<Result<int>>(runtime, [&]() -> asio::awaitable<Result<int>> {
    auto joined = co_await shell::spawn_blocking(
        runtime, []() -> Result<int> { throw std::runtime_error("internal fault text"); });
    if (!joined) co_return fail("The export save worker failed.");
    co_return *joined;
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The export save worker failed.");

  const auto unit = run_on_workers<bool>(runtime, [&]() -> asio::awaitable<bool> {
    auto joined = co_await shell::spawn_blocking(runtime, [] { throw 5; });
    co_return joined.has_value();
  });
  EXPECT_FALSE(unit);
}

TEST(TaskFrame, ABodyWhoseHandleIsDroppedStillRunsToItsEnd) {
  // Declared before the runtime, so a body that is late still finds them.
  std::promise<void> first_ended;
  std::promise<void> next_ended;
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  shell::spawn_blocking_detached(runtime, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first_ended.set_value();
  });
  ASSERT_EQ(first_ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a body whose handle was dropped never reached its end";
  // A body that throws is contained: the one blocking thread goes on and
  // runs the next body to its end.
  shell::spawn_blocking_detached(runtime, [] { throw std::runtime_error("contained"); });
  shell::spawn_blocking_detached(runtime, [&] { next_ended.set_value(); });
  ASSERT_EQ(next_ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the body after one that threw never ran";
}

TEST(TaskFrame, BlockingBodiesDoNotHoldTheWorkers) {
  shell::Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  std::latch release(1);
  std::promise<void> first_done;
  asio::co_spawn(
      runtime.workers(),
      [&]() -> asio::awaitable<void> {
        co_await shell::spawn_blocking(runtime, [&] { release.wait(); });
        first_done.set_value();
      },
      asio::detached);
  // The single worker is free while the first body blocks.
  const int second = run_on_workers<int>(runtime, [&]() -> asio::awaitable<int> { co_return 2; });
  EXPECT_EQ(second, 2);
  release.count_down();
  first_done.get_future().wait();
}

TEST(PoisonedLock, AHolderThatFailsLeavesTheLockUnusable) {
  PoisonableMutex<int> guarded;
  ASSERT_TRUE(guarded.lock().has_value());
  try {
    auto held = guarded.lock();
    **held = 7;
    throw std::runtime_error("fails while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.is_poisoned());
  EXPECT_FALSE(guarded.lock().has_value());
  // The explicit read-through path still reaches the value, and keeps the poison.
  EXPECT_EQ(*guarded.lock_through_poison(), 7);
  EXPECT_FALSE(guarded.lock().has_value());
}

TEST(PoisonedLock, PoisonCanBeSetWithoutThrowingAndUnwindingElsewhereDoesNotPoison) {
  PoisonableMutex<int> guarded;
  try {
    throw std::runtime_error("before the lock");
  } catch (const std::runtime_error&) {
    // A guard taken and released inside a handler is not a failing holder.
    auto held = guarded.lock();
    ASSERT_TRUE(held.has_value());
  }
  EXPECT_FALSE(guarded.is_poisoned());
  guarded.lock()->poison();
  EXPECT_TRUE(guarded.is_poisoned());
}

}  // namespace task_frame_test
}  // namespace
}  // namespace tessaline
