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
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/outcome.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal_identity/device_key.h"
#include "src/terminal_provider/transport.h"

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

// Whether the proof's signature verifies under `public_key` (43 characters
// of base64url) over the tag, a line feed and the intent's canonical JSON.
// A key or signature that does not decode is false; only the canonical
// writer fails.
[[nodiscard]] Result<bool> consent_signed_by(const context_consent::ConsentProof& proof,
                                             std::string_view public_key);

// The hosted API's reply {"consent": {...}} to the proof, checked member by
// member; the outcome carries the reply's state word.
[[nodiscard]] Result<context_consent::ConsentOutcome> verify_consent_outcome(
    const terminal::context_request_ownership::ReviewTicket& ticket,
    const context_consent::ConsentProof& proof, Json reply);

// The kept proof is still the consent to exactly this retained request: a
// consent review built afresh at the proof's issue time, with the proof's
// consent id and expiry put in, equals the proof's intent. The signature
// is checked for its length only; the device made it.
[[nodiscard]] Result<void> verify_retained_consent(
    const context_consent::ConsentProof& proof,
    const terminal::context_request_ownership::OriginalRequest& original);

// What the send path sends once the retained request is verified again:
// the rebuilt provider request and the claim on the request's one original
// response attempt, which cancels the request if released unsettled.
struct PreparedOriginalResponse {
  ProviderWireRequest request;
  terminal::session::Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  bool stream = false;
  bool live = false;
  SecretString payload;
  std::string payload_digest;
  terminal::diagnosis_request::OriginalResponseGuard claim;
};

[[nodiscard]] Result<PreparedOriginalResponse> prepare_original_response(
    const terminal::context_request_ownership::OriginalRequest& original,
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::terminal_provider
