/*
 * Reads the current time and replaces any clock error with kPolicyClockUnavailable, so callers see
 * one failure text.
 */
#include "src/terminal/context_provider_consent.h"

#include <string>

namespace tessaline::terminal::context_provider_consent {

Result<std::uint64_t> read_policy_clock(const Clock& clock) {
  Result<std::uint64_t> now = current_unix_time(clock);
  if (!now) return fail(std::string(kPolicyClockUnavailable));
  return now;
}

}  // namespace tessaline::terminal::context_provider_consent
