// A settable wall clock for the tests, in whole seconds since the epoch; a
// negative count is a clock set before it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace tessaline::desktop_api {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t seconds) : seconds_(seconds) {}
  void set(std::int64_t seconds) { seconds_ = seconds; }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::atomic<std::int64_t> seconds_;
};

}  // namespace tessaline::desktop_api
