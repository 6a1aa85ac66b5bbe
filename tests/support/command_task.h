// Runs one command-task coroutine on a runtime's workers and waits for its
// result, as a command's caller would await it: for tests of the awaitables
// that move work onto the blocking pool.
//
// Blocking; the task may capture the caller's locals by reference, since the
// call returns only after the task has ended.
#pragma once

#include <functional>
#include <future>

#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"

namespace tessaline::test_support {

template <class T>
T run_on_workers(shell::Runtime& runtime, std::function<asio::awaitable<T>()> task) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(
      runtime.workers(), [&]() -> asio::awaitable<void> { done.set_value(co_await task()); },
      asio::detached);
  return future.get();
}

}  // namespace tessaline::test_support
