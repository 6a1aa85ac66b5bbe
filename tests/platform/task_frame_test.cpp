#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>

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
// storage pool may wait for the recording store, and the session pool may
// not block on a lock at all.
TEST(TaskFrame, EachPoolsThreadsCarryItsContract) {
  shell::Runtime runtime(
      {.worker_threads = 1, .blocking_threads = 1, .storage_threads = 1, .session_threads = 1});
  struct Waits {
    bool lock = false;
    bool store = false;
  };
  const struct {
    const char* pool;
    shell::Executor executor;
    Waits forbidden;
  } cases[] = {
      {"workers", runtime.workers(), {.lock = false, .store = true}},
      {"blocking", runtime.blocking(), {.lock = false, .store = true}},
      {"storage", runtime.storage(), {.lock = false, .store = false}},
      {"sessions", runtime.sessions(), {.lock = true, .store = true}},
  };
  for (const auto& c : cases) {
    std::promise<Waits> seen;
    asio::post(c.executor, [&seen] {
      seen.set_value({thread_check::waiting_forbidden(), thread_check::store_wait_forbidden()});
    });
    const Waits forbidden = seen.get_future().get();
    EXPECT_EQ(forbidden.lock, c.forbidden.lock) << c.pool;
    EXPECT_EQ(forbidden.store, c.forbidden.store) << c.pool;
  }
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
