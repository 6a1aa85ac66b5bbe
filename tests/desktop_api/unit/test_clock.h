// A settable clock for the desktop API tests.
#pragma once

#include <atomic>

#include "common/clock.h"

namespace tessaline::desktop_api {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t seconds) : seconds_(seconds) {}
  void set(std::uint64_t seconds) { seconds_ = seconds; }
  std::uint64_t now_unix_seconds() const override { return seconds_; }
  std::uint64_t now_unix_millis() const override { return seconds_ * 1000; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::atomic<std::uint64_t> seconds_;
};

}  // namespace tessaline::desktop_api
