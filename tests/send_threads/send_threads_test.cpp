// The owner of the live sends' threads: a stop abandons what still runs and
// returns only once every thread has ended, later starts are refused, and
// threads that ended on their own are joined at the next start.
#include "src/send_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tessaline::terminal::send_threads {
namespace {
namespace send_threads_test {

using namespace std::chrono_literals;

// A send that runs until it is abandoned, then takes a while to end.
struct BlockedSend {
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  bool start_on(SendThreads& threads) const {
    return threads.start(
        [abandoned = abandoned, ended = ended] {
          while (!abandoned->load()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(50ms);
          ended->store(true);
        },
        [abandoned = abandoned] { abandoned->store(true); });
  }
};

TEST(SendThreads, StopAbandonsEverySendAndReturnsOnceAllEnded) {
  SendThreads threads;
  const BlockedSend first;
  const BlockedSend second;
  ASSERT_TRUE(first.start_on(threads));
  ASSERT_TRUE(second.start_on(threads));
  EXPECT_EQ(threads.held(), 2u);
  threads.stop();
  EXPECT_TRUE(first.ended->load());
  EXPECT_TRUE(second.ended->load());
  EXPECT_EQ(threads.held(), 0u);

  // Stopped for good: nothing starts, and a second stop changes nothing.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(threads.start([ran] { ran->store(true); }, [] {}));
  threads.stop();
  EXPECT_FALSE(ran->load());
}

TEST(SendThreads, SendsThatEndedOnTheirOwnAreJoinedAtTheNextStart) {
  SendThreads threads;
  for (int i = 0; i < 40; ++i) {
    auto held_state = std::make_shared<int>(i);
    ASSERT_TRUE(threads.start([held_state] {}, [] {}));
    // What a send captured is released as it ends.
    while (held_state.use_count() > 1) std::this_thread::sleep_for(1ms);
    // Each start joins every send that has ended; only the last one or two
    // can still be on their way out.
    EXPECT_LE(threads.held(), 2u) << i;
  }
  threads.stop();
  EXPECT_EQ(threads.held(), 0u);
}

TEST(SendThreads, TheLastHolderWaitsForWhatStillRuns) {
  const BlockedSend send;
  {
    SendThreads threads;
    ASSERT_TRUE(send.start_on(threads));
  }
  EXPECT_TRUE(send.abandoned->load());
  EXPECT_TRUE(send.ended->load());
}

}  // namespace send_threads_test
}  // namespace
}  // namespace tessaline::terminal::send_threads
