// The session turns: a held session's controls wait their turn in their own
// order without holding a thread, while another session's control is
// answered; each control runs exactly once, inside the pool's NoWaitScope.
#include "platform/shell/session_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread_check.h"
#include "platform/shell/runtime.h"

namespace tessaline::shell {
namespace {
namespace session_turns_test {

struct Try {
  std::string key;
  int index;
  bool done;
  bool waiting_forbidden;
};

struct Log {
  std::mutex mutex;  // guards tries; a leaf lock
  std::vector<Try> tries;
};

// A control of session `key` that stays busy while `held` is set.
struct Probe {
  std::string key;
  int index;
  const std::atomic<bool>* held;
  Log* log;

  std::string_view order_key() const { return key; }
  std::optional<int> operator()() {
    const bool done = !held->load();
    std::lock_guard lock(log->mutex);
    log->tries.push_back({key, index, done, thread_check::waiting_forbidden()});
    if (!done) return std::nullopt;
    return index;
  }
};

std::future<int> take(Runtime& runtime, Probe probe) {
  return asio::co_spawn(
      runtime.workers(),
      [&runtime, probe = std::move(probe)]() mutable -> asio::awaitable<int> {
        auto joined = co_await take_turn(runtime.session_turns(), std::move(probe));
        co_return joined ? *joined : -1;
      },
      asio::use_future);
}

// As many sessions held as the pool has threads, three controls each: the
// controls of other sessions, more of them than the pool has threads, are
// answered all the same (a held control that kept its thread while it waits
// would leave none), and once let go each held session's controls are done
// in their order, each once, after tries that found it busy.
TEST(SessionTurns, AHeldSessionDelaysOnlyItselfAndItsControlsKeepTheirOrder) {
  constexpr int kThreads = 2;
  // One worker: the controls are handed over in the order they are taken.
  Runtime runtime({.worker_threads = 1, .session_threads = kThreads});
  Log log;
  std::atomic<bool> held{true};
  const std::atomic<bool> free{false};
  std::vector<std::string> held_keys;
  for (int k = 1; k <= kThreads; ++k) held_keys.push_back("held-" + std::to_string(k));
  std::vector<std::vector<std::future<int>>> first(held_keys.size());
  for (int i = 1; i <= 3; ++i) {
    for (std::size_t k = 0; k < held_keys.size(); ++k)
      first[k].push_back(take(runtime, {held_keys[k], i, &held, &log}));
  }
  // More controls of other sessions than the pool has threads.
  std::vector<std::future<int>> others;
  for (int i = 1; i <= 2 * kThreads; ++i)
    others.push_back(take(runtime, {"other-" + std::to_string(i), i, &free, &log}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<bool> answered;
  for (auto& other : others)
    answered.push_back(other.wait_until(deadline) == std::future_status::ready);
  for (auto& of_key : first) {
    for (auto& waiting : of_key)
      EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  // Let go before any assertion, so that a failure still ends the pool.
  held = false;
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(answered[i]) << "another session's control waited for the held ones";
    ASSERT_EQ(others[i].wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(others[i].get(), static_cast<int>(i) + 1);
  }
  for (auto& of_key : first) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(of_key[i].wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(of_key[i].get(), i + 1);
    }
  }
  std::lock_guard lock(log.mutex);
  for (const std::string& key : held_keys) {
    SCOPED_TRACE(key);
    int last_index = 0;
    int busy_tries = 0;
    std::vector<int> done_of_held;
    for (const Try& t : log.tries) {
      EXPECT_TRUE(t.waiting_forbidden) << t.key << " " << t.index;
      if (t.key != key) continue;
      // No later control of the session is tried before an earlier one is done.
      EXPECT_GE(t.index, last_index);
      last_index = t.index;
      if (t.done) {
        done_of_held.push_back(t.index);
      } else {
        ++busy_tries;
      }
    }
    EXPECT_EQ(done_of_held, (std::vector<int>{1, 2, 3}));
    EXPECT_GT(busy_tries, 0);
  }
}

}  // namespace session_turns_test
}  // namespace
}  // namespace tessaline::shell
