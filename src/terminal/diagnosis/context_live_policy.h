// The live request policy: the hosted API's policy decision on the
// retained, consented request of a live terminal, taken only for the policy
// and the local target the device itself sees. One authorization request
// is bracketed between two readings of the requester, the provider
// selection, the synchronized workspace policy and the local target; if the
// policy or the target moved in between, the answer is thrown away.
//
// The answer is the consent policy route's `Preflight` (checked by the
// ticket check with the policy preflight), or, once the consent is
// consumed, the local result route's delivery record.
//
// Blocking: each step waits for the hosted API, the credential store or
// the policy state files, so callers run these on the blocking pool. No
// lock is held across a request (the ticket checks take the owner lock
// for their own length only) and nothing is kept after they return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/consumption.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/preflight.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal::context_live_policy {

inline constexpr std::size_t kAuthorizationAnswerLimit = 131'072;
inline constexpr std::size_t kLocalTargetAnswerLimit = 65'536;

inline constexpr std::string_view kPolicyOrTargetChanged =
    "Policy or local target changed during authorization.";
inline constexpr std::string_view kRequesterChanged = "Original requester changed.";
inline constexpr std::string_view kPolicyAccountChanged = "Policy account changed.";
inline constexpr std::string_view kOriginalAccountChanged = "Original account changed.";

// The services the steps reach: the session host of the application's
// managed state, the client (its HTTP reach, account generation and local
// request owner), how the device identity is loaded, the policy
// synchronisation and the policy clock.
struct LivePolicyServices {
  session::Host& host;
  desktop_api::DesktopApiClient& client;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  std::string application_identifier;
  binding::DeviceIdentityLoader load_identity;
  terminal_distribution::PolicySyncServices sync;
  const Clock& clock = system_clock();
};

struct LivePolicyAuthorization {
  context_provider_policy::WorkspacePolicy policy;        // the second synchronisation's
  context_provider_policy::CheckedTargetSnapshot target;  // the second target reading
  Json response;                                          // the hosted API's answer as received
};

[[nodiscard]] Result<LivePolicyAuthorization> live_request_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id,
    const context_request_ownership::ReviewTicket& ticket,
    const std::optional<context_consent::ConsumedOriginal>& consumed);

// The live request policy, then the original request's target re-checked
// and the ticket checked with the preflight of the answer.
[[nodiscard]] Result<LivePolicyAuthorization> authorize_live_request_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id,
    const context_request_ownership::ReviewTicket& ticket);

// The desktop API still lists this requester with access, and the signed-in
// user is its owner; the device's public key text.
[[nodiscard]] Result<std::string> check_live_policy_requester(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority);

// The hosted API's local target of the authority's session, read and bound
// to the running native shell under `attachment_id`.
[[nodiscard]] Result<context_provider_policy::CheckedTargetSnapshot> fetch_live_target_snapshot(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id);

// A consent route's call sent as a POST of its body, bound to the account
// generation it was built under on both sides of the request ("Original
// account changed.").
[[nodiscard]] Result<Json> send_consent_api_call(const LivePolicyServices& services,
                                                 const context_consent::ConsentApiCall& call,
                                                 std::size_t answer_limit);

// The workspace policy synchronised for the authority's device and key.
[[nodiscard]] Result<context_provider_policy::WorkspacePolicy> synchronize_live_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view public_key);

}  // namespace tessaline::terminal::context_live_policy
