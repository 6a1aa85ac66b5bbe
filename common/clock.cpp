#include "common/clock.h"

#include <optional>

#include "common/crypto.h"

namespace tessaline {

namespace {

// Whole units of `Unit` since the epoch, or nothing before it. The sign is
// taken before the cast: truncation toward zero would read half a second
// before the epoch as 0.
template <class Unit>
std::optional<std::uint64_t> since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

class SystemRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override { return crypto::random_bytes(out); }
};

}  // namespace

std::uint64_t Clock::now_unix_seconds() const {
  return since_epoch<std::chrono::seconds>(wall_now()).value_or(0);
}

std::uint64_t Clock::now_unix_millis() const {
  return since_epoch<std::chrono::milliseconds>(wall_now()).value_or(0);
}

Result<std::uint64_t> current_unix_time(const Clock& clock) {
  const auto seconds = since_epoch<std::chrono::seconds>(clock.wall_now());
  if (!seconds) return fail("Invalid clock.");
  return *seconds;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace tessaline
