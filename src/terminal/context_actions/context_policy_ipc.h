// "check_inference_policy": the hosted API's policy decision on the
// retained, acknowledged and consented request, answered as the policy
// display receipt only when nothing it rests on moved while it was asked
// for; and the checks it repeats around its long steps: the requester
// verified online again and held against the original request's
// authority, the session's hosted target read as a snapshot compared
// between two readings, and every original source read again.
//
// Blocking: waits on the hosted API, the credential store and the stores
// one step after another, so the dispatch runs it on the blocking pool.
// One policy check at a time in the process, through the policy guard;
// nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/desktop_api.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_owners.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal::context_policy_ipc {

inline constexpr std::string_view kOriginalRequesterChanged = "Original requester access changed.";
inline constexpr std::size_t kSessionTargetAnswerLimit = 65'536;
inline constexpr std::size_t kPolicyAnswerLimit = 131'072;
inline constexpr std::string_view kSigningAccountChanged = "Policy signing account changed.";
inline constexpr std::string_view kPolicyUnavailable =
    "Current signed workspace policy is unavailable.";
inline constexpr std::string_view kAcknowledgementIdentityInvalid =
    "Original acknowledgement identity invalid.";
inline constexpr std::string_view kProofEncodingFailed = "Original proof encoding failed.";
inline constexpr std::string_view kPolicyChanged = "Workspace policy changed during the check.";
inline constexpr std::string_view kTargetChanged = "Session target changed during the check.";
inline constexpr std::string_view kReceiptEncodingFailed =
    "Policy display receipt encoding failed.";

// The session's binding verified online (never creating a device key) must
// equal `original` in all seven fields, with requester access.
[[nodiscard]] Result<void> check_original_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& original);

// GET {prefix}/sessions/{session_id}/target (at most 65,536 bytes), read as
// the current remote target of the authority's binding.
[[nodiscard]] Result<context_provider_policy::RemoteTargetSnapshot> fetch_remote_session_target(
    desktop_api::DesktopApiClient& client, const session::SessionReference& reference,
    const session::Binding& authority);

// What the policy check reaches beyond its arguments.
struct PolicyCheckServices {
  desktop_api::DesktopApiClient& client;
  // The local diagnosis owners of the application (shared handles).
  diagnosis_owners::DiagnosisOwners owners;
  std::string_view application_identifier;
  const binding::DeviceIdentityLoader& load_identity;
  terminal_distribution::PolicySyncServices sync;
  // Nothing when the path service has no application-data directory.
  std::optional<std::filesystem::path> data_directory;
  capture_store::RecordingKeyStore* keys = nullptr;  // not owned
  const Clock& clock = system_clock();
};

// The retained request is still the ticket's, current and acknowledged;
// its request is current and of the ticket's review; then every original
// source reads exactly as reviewed from the authority's scope stores under
// the scope's recording key (never created here).
[[nodiscard]] Result<void> verify_original_policy_source(
    const PolicyCheckServices& services, context_request_ownership::LocalRequestOwner& owner,
    const session::Binding& authority, const context_request_ownership::ReviewTicket& ticket);

// The receipt as JSON text-safe value, or "Policy display receipt encoding
// failed." when it cannot be written as JSON text.
[[nodiscard]] Result<Json> policy_display_receipt_error(Json receipt);

// The policy display receipt of the ticket's retained request, or the
// first refusal.
[[nodiscard]] Result<Json> check_inference_policy(
    const PolicyCheckServices& services, const session::SessionReference& reference,
    const context_request_ownership::ReviewTicket& ticket);

}  // namespace tessaline::terminal::context_policy_ipc
