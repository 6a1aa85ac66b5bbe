/*
 * Compares the live counters with the recorded generations and only then the clock, so an attempt
 * both cancelled and overdue reports the cancellation.
 */
#include "src/desktop_google/attempt.h"

namespace tessaline::desktop_google {

Result<void> check_google_sign_in_attempt(const GoogleSignInAttempt& attempt) {
  if (attempt.account_counter->load() != attempt.account_generation ||
      attempt.attempt_counter->load() != attempt.attempt_generation)
    return fail(kAttemptCancelled);
  if (std::chrono::steady_clock::now() >= attempt.deadline) return fail(kAttemptExpired);
  return {};
}

}  // namespace tessaline::desktop_google
