// The validity record of one running Google start flow: the account and
// attempt generations it began under, the two live counters, and its
// deadline. The flow and each of its blocking steps hold a copy and ask
// check_google_sign_in_attempt at fixed points; nobody removes an invalid
// attempt, every holder notices at its next check.
//
// Thread-safety: copies may be checked from any thread at once; the
// counters are atomic and read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/result.h"

namespace tessaline::desktop_google {

inline constexpr char kAttemptCancelled[] = "Google sign-in cancelled or account changed.";
inline constexpr char kAttemptExpired[] = "Google sign-in expired. Start again.";
inline constexpr char kPreservedAccount[] =
    "Google sign-in could not be verified. Your existing account was preserved.";

struct GoogleSignInAttempt {
  std::uint64_t account_generation = 0;
  std::uint64_t attempt_generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter;
  std::shared_ptr<const std::atomic<std::uint64_t>> attempt_counter;
  std::chrono::steady_clock::time_point deadline;
};

// The generations are checked before the deadline.
Result<void> check_google_sign_in_attempt(const GoogleSignInAttempt& attempt);

}  // namespace tessaline::desktop_google
