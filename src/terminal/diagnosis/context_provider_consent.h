// The provider consent review: the consent intent of one retained local
// request review and the acknowledgement text the native dialog shows for
// it, and the policy clock the live request policy reads.
//
// Takes no lock; reads the diagnosis request through its shared handle.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/diagnosis/retained_request.h"

namespace tessaline::terminal::context_provider_consent {

inline constexpr std::string_view kPolicyClockUnavailable = "Policy clock unavailable.";

// What the consent step shows and signs. The text holds the redacted
// question, so it lives in a wiping buffer.
struct ProviderConsentReview {
  SecretString acknowledgement_text;
  Json intent;
};

// The consent intent of the retained request at `issued_at` (19 members,
// a fresh random consent id, an expiry at most 120 seconds on and never
// past the diagnosis deadline) and the dialog's acknowledgement text, once
// the request is current and its review verifies. Changes nothing.
[[nodiscard]] Result<ProviderConsentReview> review_provider_consent(
    const context_request_ownership::OriginalRequest& request, std::uint64_t issued_at,
    RandomSource& random = system_random());

// Whole seconds since 1970-01-01 UTC of the wall clock; "Policy clock
// unavailable." for a clock set before the epoch.
[[nodiscard]] Result<std::uint64_t> read_policy_clock(const Clock& clock = system_clock());

}  // namespace tessaline::terminal::context_provider_consent
