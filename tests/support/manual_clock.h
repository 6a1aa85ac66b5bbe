// A clock whose monotonic reading moves only when the test says so, in
// whole seconds from the instant it was made; the wall clock is the
// system's. Deadlines and expiry threads read it through `Clock`.
//
// The offset is atomic, so the test may move it while another thread reads.
// The monotonic readings are counted: a test that wakes a thread which reads
// the clock can wait until the thread has looked at the new time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace tessaline::test_support {

class ManualClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    readings_ += 1;
    return start_ + std::chrono::seconds(offset_.load());
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  std::uint64_t readings() const { return readings_.load(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  mutable std::atomic<std::uint64_t> readings_{0};
};

}  // namespace tessaline::test_support
