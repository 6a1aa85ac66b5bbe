// The acknowledged-ticket checks: the proof, run by every step that acts on
// the retained local request review after its acknowledgement, that the
// front end's `ReviewTicket` still names that review for the same account,
// that its diagnosis request is current, and that the original request and
// its signed consent are retained and still valid. One check,
// `check_acknowledged_ticket`, ends with a finishing step chosen by the
// form and a last review identity check; the forms below differ only in
// that step and in what they hand back (copies and shared handles, never
// the retained state itself).
//
// Thread-safety: the ticket's form is judged before any lock; everything
// after it, the finishing step included, runs under the owner lock and
// never waits for another task. A finishing step that reads the live
// projection consults the session host under that lock, which keeps the
// owner-before-host lock order. A poisoned owner lock fails every form with
// "Local request owner unavailable.". Nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/preflight.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/session/session.h"
#include "src/terminal_provider/records/records.h"

namespace tessaline::terminal::ticket_checks {

using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;

inline constexpr std::string_view kAcknowledgedMismatch =
    "Original acknowledged request no longer matches.";
inline constexpr std::string_view kLiveFreshnessUnavailable = "Live freshness unavailable.";

// What a finishing step sees, under the owner lock.
struct AcknowledgedRequest {
  const context_request_ownership::OriginalRequest& original;
  const context_consent::ConsentProof& acknowledgement;
  std::shared_ptr<const context_request_ownership::OriginalRequest> shared;  // `original`
};

using FinishingStep = std::function<Result<void>(const AcknowledgedRequest&)>;

// The common check in its order: ticket form, owner lock, retained head
// (authority in all seven fields, generation, review id), the owner's
// diagnosis request current and of this review, no acknowledgement dialog
// open, original request and acknowledgement retained, the consent still
// the consent to it, the finishing step, and the review identity again.
[[nodiscard]] Result<void> check_acknowledged_ticket(LocalRequestOwner& owner,
                                                     const session::Binding& authority,
                                                     const ReviewTicket& ticket,
                                                     const FinishingStep& finish);

struct AcknowledgedDestination {
  context_consent::ConsentProof acknowledgement;
  terminal_provider::SelectedProfile destination;
};

struct OriginalSnapshot {
  context_consent::ConsentProof acknowledgement;
  std::vector<context::ContextSource> sources;
  diagnosis_request::DiagnosisRequestHandle diagnosis;
  terminal_provider::SelectedProfile destination;
  // The retained original request, shared; its owner never changes it.
  std::shared_ptr<const context_request_ownership::OriginalRequest> original;
};

// What the policy forms hold the hosted API's answer against.
struct PolicyInputs {
  const context_provider_policy::WorkspacePolicy& policy;
  const context_provider_policy::CheckedTargetSnapshot& target;
  const Json& preflight;
};

// The live projection of the original request is still exactly what the
// authority's shell shows; the session host's sentences pass through.
[[nodiscard]] Result<void> check_original_live_projection(
    session::Host& host, const session::Binding& authority,
    const context_request_ownership::OriginalRequest& original);

// The policy display: the preflight's outcome, "deny" included.
[[nodiscard]] Result<context_provider_policy::PolicyOutcome> check_ticket_for_policy_preflight(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket,
    const PolicyInputs& inputs, const Clock& clock = system_clock());

[[nodiscard]] Result<diagnosis_request::DiagnosisRequestHandle> check_ticket_for_diagnosis_request(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket);

[[nodiscard]] Result<terminal_provider::SelectedProfile> check_ticket_for_destination(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket);

[[nodiscard]] Result<AcknowledgedDestination> check_ticket_for_live_destination(
    LocalRequestOwner& owner, session::Host& host, const session::Binding& authority,
    const ReviewTicket& ticket);

[[nodiscard]] Result<OriginalSnapshot> check_ticket_for_original_snapshot(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket);

// The retained request's sources read again from the scope's stores under
// the data directory (`scope_directory`: the recording key scope digest).
[[nodiscard]] Result<void> check_ticket_with_source_recheck(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket,
    const std::filesystem::path& data_directory, std::string_view scope_directory,
    std::span<const std::uint8_t> master_key, const context::GraphItemMap& graph_items);

// The result stage: the locally delivered result's policy record against
// the consumed consent record, at the policy clock.
[[nodiscard]] Result<void> check_ticket_with_live_result_policy(
    LocalRequestOwner& owner, session::Host& host, const session::Binding& authority,
    const ReviewTicket& ticket, const context_provider_policy::WorkspacePolicy& policy,
    const context_provider_policy::CheckedTargetSnapshot& target, const Json& delivery,
    const Json& consumed_outcome, const Clock& clock = system_clock());

[[nodiscard]] Result<void> check_ticket_acknowledged(LocalRequestOwner& owner,
                                                     const session::Binding& authority,
                                                     const ReviewTicket& ticket);

// The send's guard: the preflight must allow, and still allow at the second
// read after it.
[[nodiscard]] Result<void> check_ticket_with_policy_preflight(
    LocalRequestOwner& owner, session::Host& host, const session::Binding& authority,
    const ReviewTicket& ticket, const PolicyInputs& inputs, const Clock& clock = system_clock());

[[nodiscard]] Result<void> check_ticket_with_session_host(LocalRequestOwner& owner,
                                                          session::Host& host,
                                                          const session::Binding& authority,
                                                          const ReviewTicket& ticket);

}  // namespace tessaline::terminal::ticket_checks
