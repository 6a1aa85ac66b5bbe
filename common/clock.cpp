#include "common/clock.h"

#include "common/crypto.h"

namespace tessaline {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix_seconds() const override {
    using namespace std::chrono;
    // A clock set before the epoch reads as 0, never as a huge unsigned value.
    const auto count = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
  }
  std::uint64_t now_unix_millis() const override {
    using namespace std::chrono;
    const auto count = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

class SystemRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override { return crypto::random_bytes(out); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace tessaline
