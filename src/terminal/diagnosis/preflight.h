// The provider request policy preflight: the hosted API's policy decision on
// one consented local request (a `Preflight`), verified against everything
// the device holds itself before the request may leave it: the review
// ticket, the retained original request and its signed consent, the
// synchronized workspace policy and the request's target snapshot. An
// allowing answer is believed only once its signed authority and trust
// manifest verify, the device's own boundary reaches the same decision and
// the two receipts reconcile; a denial is taken as it stands, with nothing
// re-evaluated.
//
// Beside it: the re-check of the original request's target, which the send
// steps repeat around every await, the check of a locally delivered
// result's policy.
//
// Every refusal of these checks reads kTargetUnverified, except where a
// called step's own sentence passes through. Nothing is changed on failure.
//
// Synchronous and stateless; safe from any thread. The local re-check takes
// the session's own state lock briefly, so a caller holding the local
// request owner lock keeps the owner-before-session lock order.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::context_provider_policy {

// The synchronized workspace policy a preflight is held against.
using WorkspacePolicy = terminal_distribution::SyncedPolicy;

// The consent outcome states a caller may expect of the server's record.
inline constexpr std::string_view kRecordedConsent = "recorded";
inline constexpr std::string_view kConsumedConsent = "consumed";

inline constexpr std::size_t kMaxPreflightBytes = 131'072;
inline constexpr std::uint64_t kLongestPreflightSeconds = 60;
inline constexpr std::string_view kLocalResultDeliveryKind = "local_result_delivery";

// The hosted API's preflight answer for the retained original request,
// checked as described above; "allow" carries the preflight's expiry.
[[nodiscard]] Result<PolicyOutcome> preflight_provider_request_policy(
    const terminal::context_request_ownership::OriginalRequest& original,
    const context_consent::ConsentProof& consent,
    const terminal::context_request_ownership::ReviewTicket& ticket, const WorkspacePolicy& policy,
    const CheckedTargetSnapshot& target, std::uint64_t now, Json preflight,
    std::string_view expected_state);

// A locally delivered result's policy record {"kind", "preflight",
// "consumed_digest"} for an original live review of the local provider: its
// preflight must carry exactly the consumed consent record the consume
// answer returned and still allow at `now`. The answer is that expiry.
[[nodiscard]] Result<std::uint64_t> check_local_result_delivery_policy(
    const terminal::context_request_ownership::OriginalRequest& original,
    const context_consent::ConsentProof& consent,
    const terminal::context_request_ownership::ReviewTicket& ticket, const WorkspacePolicy& policy,
    const CheckedTargetSnapshot& target, std::uint64_t now, const Json& delivery,
    const Json& consumed_outcome);

// The target is still the requester's: a remote snapshot reads and checks
// again from its own written form; a local one is checked again and its
// session must still be the requester's open, running native shell under
// the same attachment.
[[nodiscard]] Result<void> recheck_original_request_policy(
    const CheckedTargetSnapshot& target, const terminal::session::Binding& requester);

}  // namespace tessaline::context_provider_policy
