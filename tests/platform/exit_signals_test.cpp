// The exit signals caught in this very process: the first one reaches the
// callback, later ones do nothing, none ends the process, and the actions
// from before come back when the watch goes.
#include "platform/exit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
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

// The actions of the three signals as this process has them now.
std::map<int, sighandler_t> current_handlers() {
  std::map<int, sighandler_t> handlers;
  for (const int signal : kExitSignals) handlers[signal] = current_handler(signal);
  return handlers;
}

// Whatever this process was started with (ctest resets the actions, nohup
// and a background job hand some over ignored): the first caught signal is
// called once, and the actions found come back. One found ignored stays so
// and is never the first (see the next test).
TEST(ExitSignals, TheFirstSignalIsCalledOnceAndTheOldActionsComeBack) {
  const std::map<int, sighandler_t> found = current_handlers();
  for (const int first : kExitSignals) {
    if (found.at(first) == SIG_IGN) continue;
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
    EXPECT_EQ(current_handlers(), found);
  }
}

// Puts back, when it goes, the actions of the three signals it found.
class KeptActions {
 public:
  KeptActions() {
    for (std::size_t i = 0; i < kExitSignals.size(); ++i)
      ::sigaction(kExitSignals[i], nullptr, &kept_[i]);
  }
  ~KeptActions() {
    for (std::size_t i = 0; i < kExitSignals.size(); ++i)
      ::sigaction(kExitSignals[i], &kept_[i], nullptr);
  }
  KeptActions(const KeptActions&) = delete;
  KeptActions& operator=(const KeptActions&) = delete;

 private:
  std::array<struct sigaction, 3> kept_{};
};

// A signal ignored when the watch begins (as nohup hands SIGHUP over) is
// left ignored: raising it calls nothing, the next signal is the first,
// and it is still ignored after the watch.
TEST(ExitSignals, ASignalFoundIgnoredStaysIgnored) {
  for (const int ignored : kExitSignals) {
    const KeptActions kept;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (const int signal : kExitSignals) ::sigaction(signal, &plain, nullptr);
    ::signal(ignored, SIG_IGN);
    const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
    std::atomic<int> calls = 0;
    std::atomic<int> seen = 0;
    {
      auto signals = ExitSignals::install();
      ASSERT_TRUE(signals) << signals.error().message;
      EXPECT_EQ(current_handler(ignored), SIG_IGN) << ignored << " caught while watched";
      ASSERT_EQ(::raise(ignored), 0);
      ASSERT_EQ(::raise(other), 0);
      ASSERT_TRUE((*signals)->start([&](int signal) {
        seen = signal;
        ++calls;
      }));
      ASSERT_TRUE(reaches(calls, 1));
    }
    EXPECT_EQ(seen.load(), other) << "the first signal when " << ignored << " is ignored";
    EXPECT_EQ(current_handler(ignored), SIG_IGN) << ignored;
    EXPECT_EQ(current_handler(other), SIG_DFL) << other;
  }
}

}  // namespace exit_signals_test
}  // namespace
}  // namespace tessaline::platform
