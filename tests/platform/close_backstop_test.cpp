#include "platform/close_backstop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaline::platform {
namespace close_backstop_test {
namespace {

using namespace std::chrono_literals;

// What the backstop's end did, for the test's thread to wait on.
struct Ended {
  std::mutex mutex;  // guards count; a leaf lock
  std::condition_variable changed;
  int count = 0;

  void end() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait_for_end(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return count > 0; });
  }
};

TEST(CloseBackstop, EndsOnceAnArmedLimitPassesWithoutADisarm) {
  Ended ended;
  const auto armed_at = std::chrono::steady_clock::now();
  {
    CloseBackstop backstop(100ms, [&ended] { ended.end(); });
    backstop.arm();
    // A liveness bound: the end is due after a tenth of a second.
    ASSERT_TRUE(ended.wait_for_end(30s));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - armed_at, 100ms);
  EXPECT_EQ(ended.count, 1);
}

TEST(CloseBackstop, ALaterArmDoesNotMoveTheEnd) {
  Ended ended;
  CloseBackstop backstop(200ms, [&ended] { ended.end(); });
  backstop.arm();
  const auto first = std::chrono::steady_clock::now();
  // Arms that keep coming (a person closing again and again) still end it.
  std::atomic<bool> ending{false};
  std::thread again([&] {
    while (!ending.load()) {
      backstop.arm();
      std::this_thread::sleep_for(10ms);
    }
  });
  const bool end_came = ended.wait_for_end(30s);
  ending.store(true);
  again.join();
  ASSERT_TRUE(end_came);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 200ms);
}

// A disarm before the limit (the loop ended in order) or before any arm
// (the program ends without a close): nothing is ended, and the backstop's
// thread is joined at once, however long the limit.
TEST(CloseBackstop, DisarmedItEndsNothingAndJoinsAtOnce) {
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "never armed");
    Ended ended;
    const auto started = std::chrono::steady_clock::now();
    {
      CloseBackstop backstop(std::chrono::minutes(10), [&ended] { ended.end(); });
      if (armed) backstop.arm();
      backstop.disarm();
      backstop.arm();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    EXPECT_EQ(ended.count, 0);
  }
}

}  // namespace
}  // namespace close_backstop_test
}  // namespace tessaline::platform
