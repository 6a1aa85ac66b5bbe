// The consumption records of a confirmed send: before a confirmed request
// may be dispatched the hosted API consumes the signed consent once and
// then confirms that the consumed original is retained for local use under
// an unchanged configuration. Builds the three consent route requests
// ("/consume", "/local-result-policy", "/local-retained-state") and checks
// the answers the send relies on.
//
// Pure: reads its inputs and builds new values; safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::context_consent {

inline constexpr std::string_view kConsumeSuffix = "/consume";
inline constexpr std::string_view kLocalResultPolicySuffix = "/local-result-policy";
inline constexpr std::string_view kLocalRetainedStateSuffix = "/local-retained-state";
// The response limits of the two routes the send itself calls.
inline constexpr std::uint64_t kConsumeResponseLimit = 65'536;
inline constexpr std::uint64_t kRetainedStateResponseLimit = 4'096;

// The retained review's signed consent, claimed by the live diagnosis
// guard for the caller's authority and ticket.
struct ClaimedOriginal {
  terminal::session::Binding authority;
  terminal::context_request_ownership::ReviewTicket ticket;
  ConsentProof proof;
};

// A consent the hosted API has consumed; lives only as long as the send.
struct ConsumedOriginal {
  terminal::session::Binding authority;
  ConsentProof proof;
  Json consent;  // the member "consent" of the consume answer, copied
};

// A POST with a JSON body to a consent route, through the terminal
// metadata request; the caller compares `account_generation` with the
// client's counter before and after sending.
struct ConsentApiCall {
  std::string origin;
  std::string path;
  Json body;
  std::uint64_t account_generation = 0;
};

[[nodiscard]] Result<ConsentApiCall> build_consume_request(const ClaimedOriginal& claimed);

// The verified consent outcome must be "consumed".
[[nodiscard]] Result<ConsumedOriginal> check_consume_response(const ClaimedOriginal& claimed,
                                                              const Json& response);

[[nodiscard]] Result<ConsentApiCall> build_local_result_policy_request(
    const terminal::session::Binding& authority, const ConsentProof& proof);

[[nodiscard]] Result<ConsentApiCall> build_local_retained_state_request(
    const ConsumedOriginal& consumed);

// Exactly {"kind": "retained_local_original", "dispatch_authorized":
// false, "configuration": the authorized one, "consumed_digest": the
// canonical digest of the consumed consent}.
[[nodiscard]] Result<void> check_retained_state_response(const ConsumedOriginal& consumed,
                                                         const Json& response,
                                                         const Json& authorized_configuration);

// The outcome's `expires_at` when it allows and has not expired at `now`
// (whole seconds since the Unix epoch).
[[nodiscard]] Result<std::uint64_t> check_original_policy_allowed(
    const context_provider_policy::PolicyOutcome& outcome, std::uint64_t now);

}  // namespace tessaline::context_consent
