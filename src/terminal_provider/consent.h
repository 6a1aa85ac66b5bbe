// The provider consent proof: the device's Ed25519 signature over a consent
// intent under the tag "varex-provider-consent-intent-v1", and the check of
// the hosted API's consent reply against the proof and the review ticket,
// condensed into a `ConsentOutcome`.
//
// The signed text is the tag, a line feed and the canonical JSON of the
// intent (at most 65,536 bytes), so the intent's member order never
// matters; the reply is compared by JSON equality for the same reason.
//
// Pure functions over their inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/context_consent/outcome.h"
#include "src/context_consent/records.h"
#include "src/terminal/context_provider_consent.h"
#include "src/terminal/context_request_ownership.h"
#include "src/terminal_identity/device_key.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kConsentIntentTag = "varex-provider-consent-intent-v1";
inline constexpr std::uint64_t kConsentCanonicalBound = 65'536;
inline constexpr std::size_t kConsentSignatureChars = 86;

// Signs the intent of the review with the device key. The review is taken
// over: its acknowledgement text is wiped whatever the outcome. Fails only
// with the canonical writer's sentence.
[[nodiscard]] Result<context_consent::ConsentProof> sign_consent_intent(
    terminal::context_provider_consent::ProviderConsentReview review,
    const terminal_identity::DeviceKey& device_key);

// The hosted API's reply {"consent": {...}} to the proof, checked member by
// member; the outcome carries the reply's state word.
[[nodiscard]] Result<context_consent::ConsentOutcome> verify_consent_outcome(
    const terminal::context_request_ownership::ReviewTicket& ticket,
    const context_consent::ConsentProof& proof, Json reply);

}  // namespace tessaline::terminal_provider
