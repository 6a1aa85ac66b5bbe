// The wall clock in Unix seconds: whole seconds with the fraction dropped,
// a clock before the epoch refused by current_unix_time and read as 0 by
// the unsigned counts.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tessaline {
namespace {
namespace clock_test {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A clock stopped at a chosen instant, so the conversions can be checked against exact values on
// both sides of the epoch.
class WallClock final : public Clock {
 public:
  explicit WallClock(system_clock::time_point at) : at_(at) {}
  system_clock::time_point wall_now() const override { return at_; }
  // A fixed value is enough, because the checks here concern wall time only.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  system_clock::time_point at_;
};

TEST(UnixClock, WholeSecondsAndTheEpochBoundary) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    // One field covers both results: the digits on success, the error message on refusal.
    const char* seconds;  // current_unix_time, or its sentence
    std::uint64_t unsigned_seconds;
    std::uint64_t unsigned_millis;
  };
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The fraction is dropped, never rounded: 1'999 milliseconds reads as 1 second, while the
  // millisecond count keeps 1'999. Before the epoch the unsigned counts stay at 0 instead of
  // wrapping round to huge values.
  const Case cases[] = {
      {nanoseconds(0), "0", 0, 0},
      {nanoseconds(1), "0", 0, 0},
      {milliseconds(1'999), "1", 1, 1'999},
      {seconds(1'800'000'000) + nanoseconds(999'999'999), "1800000000", 1'800'000'000,
       1'800'000'000'999},
      // Truncating toward zero would read these as 0.
      {nanoseconds(-1), "Invalid clock.", 0, 0},
      {milliseconds(-500), "Invalid clock.", 0, 0},
      {seconds(-1), "Invalid clock.", 0, 0},
      {seconds(-2'208'988'800), "Invalid clock.", 0, 0},  // 1900
  };
  for (const Case& c : cases) {
    // The system clock's tick differs between standard libraries, so the nanoseconds are cast to
    // it explicitly.
    const WallClock clock(system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(c.since_epoch)));
    const auto now = current_unix_time(clock);
    EXPECT_EQ(now ? std::to_string(*now) : now.error().message, c.seconds) << c.since_epoch.count();
    EXPECT_EQ(clock.now_unix_seconds(), c.unsigned_seconds) << c.since_epoch.count();
    EXPECT_EQ(clock.now_unix_millis(), c.unsigned_millis) << c.since_epoch.count();
  }
}

TEST(UnixClock, TheSystemClockReadsNow) {
  // Taken before the call, so the reading cannot be smaller unless the clock is set back. The five
  // seconds allowed below absorb a slow machine.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  const auto now = current_unix_time(tessaline::system_clock());
  ASSERT_TRUE(now);
  EXPECT_GE(static_cast<std::int64_t>(*now), before);
  EXPECT_LE(static_cast<std::int64_t>(*now), before + 5);
  EXPECT_LT(*now, 9'007'199'254'740'992u);
}

}  // namespace clock_test
}  // namespace
}  // namespace tessaline
