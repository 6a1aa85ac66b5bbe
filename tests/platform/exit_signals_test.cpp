// The exit signals caught in this very process: the first one reaches the
// callback, later ones do nothing, none ends the process, and the actions
// from before come back when the watch goes.
#include "platform/exit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessaline::platform {
namespace {
namespace exit_signals_test {

// Waits, bounded, until `count` has reached `wanted`.
bool reaches(const std::atomic<int>& count, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() < wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

sighandler_t current_handler(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST(ExitSignals, TheFirstSignalIsCalledOnceAndTheOldActionsComeBack) {
  for (const int first : kExitSignals) {
    std::atomic<int> calls = 0;
    std::atomic<int> seen = 0;
    {
      auto signals = ExitSignals::install();
      ASSERT_TRUE(signals) << signals.error().message;
      EXPECT_FALSE(ExitSignals::install()) << "a second watch at the same time";
      // Before start(): it waits in the pipe.
      ASSERT_EQ(::raise(first), 0);
      ASSERT_TRUE((*signals)->start([&](int signal) {
        seen = signal;
        ++calls;
      }));
      ASSERT_TRUE(reaches(calls, 1));
      for (const int later : kExitSignals) ASSERT_EQ(::raise(later), 0);
      // The watch reads what was caught before it stops.
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen.load(), first);
    for (const int signal : kExitSignals) EXPECT_EQ(current_handler(signal), SIG_DFL) << signal;
  }
}

}  // namespace exit_signals_test
}  // namespace
}  // namespace tessaline::platform
