// Injectable sources of time and randomness. Production code takes them as
// references (defaulting to the system ones) so that tests can fix the clock
// and the random bytes; neither interface keeps global state.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace tessaline {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch (wall clock).
  virtual std::uint64_t now_unix_seconds() const = 0;
  virtual std::uint64_t now_unix_millis() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // The wall clock as it reads, also before the epoch (which the two counts
  // above read as 0), for the callers that must refuse such a clock.
  virtual std::chrono::system_clock::time_point wall_now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_unix_millis()));
  }
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// The system clock and OpenSSL's random source; both are stateless, so one
// shared instance of each is safe from any thread.
const Clock& system_clock();
RandomSource& system_random();

}  // namespace tessaline
