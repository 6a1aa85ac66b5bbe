// Injectable sources of time and randomness. Production code takes them as
// references (defaulting to the system ones) so that tests can fix the clock
// and the random bytes; neither interface keeps global state.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace tessaline {

// The wall clock is read in one place, `wall_now`, so that a clock set
// before the epoch is visible to the callers that must refuse it; the
// unsigned counts derived from it read such a clock as 0.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock as it reads, also before the epoch.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whole seconds and milliseconds since the Unix epoch, the fraction
  // dropped; 0 for any time before the epoch.
  std::uint64_t now_unix_seconds() const;
  std::uint64_t now_unix_millis() const;
};

// Whole seconds since the Unix epoch, the fraction dropped; a clock before
// the epoch fails with "Invalid clock.".
[[nodiscard]] Result<std::uint64_t> current_unix_time(const Clock& clock);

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
