// The local runtime steps of a retained local request: binding the owned
// local AI runtime's owner record and the analysis's audit file to it,
// reading its deadline and live freshness, delivering the runtime's answer
// as the completed diagnosis, and the three readers of that completed
// diagnosis.
//
// `deliver_local_diagnosis` keeps {candidate, original context, snapshot
// of the completed request} as the retained request's completed diagnosis
// before it answers, so that the readers find the diagnosis it delivered.
//
// Thread-safety: every step runs its checks and effects under the owner
// lock; the delivery holds it for the whole delivery (both live captures,
// the acceptance, the completion and the audit write), the response reader
// while the sources are re-resolved. Only the local AI owner checks before
// the delivery's lock, and that of `retain_request_live_owner`, run
// without it. The owner lock is taken before the local AI slot lock and
// before the session host is consulted.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "common/json.h"
#include "common/result.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/diagnosis/response_acceptance.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::context_request_ownership {

inline constexpr std::string_view kRequestOwnerUnavailable = "Request owner unavailable.";
inline constexpr std::string_view kResultOwnerUnavailable = "Local result owner unavailable.";
inline constexpr std::string_view kRequestChanged = "Original request changed.";
inline constexpr std::string_view kLiveRequestUnavailable = "Original live request unavailable.";
inline constexpr std::string_view kNoCompletedDiagnosis = "No completed diagnosis is retained.";
inline constexpr std::string_view kDiagnosisAlreadyAttempted =
    "Diagnosis request already attempted.";

using RuntimeOwnerHandle = std::shared_ptr<const context_local_setup::LocalAiOwner>;

// Binds the owned runtime's owner record to the retained request, once.
[[nodiscard]] Result<void> retain_request_live_owner(LocalRequestOwner& owner,
                                                     const session::Binding& binding,
                                                     const ReviewTicket& ticket,
                                                     RuntimeOwnerHandle runtime_owner);

// The bound runtime owner record, still current.
[[nodiscard]] Result<RuntimeOwnerHandle> check_original_runtime_owner(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// The diagnosis deadline of a retained request with a bound runtime owner
// (also known as taking the original live request).
[[nodiscard]] Result<std::chrono::steady_clock::time_point> read_retained_request_deadline(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// The live source of the original context captured again and unchanged:
// its freshness as a JSON value.
[[nodiscard]] Result<Json> check_original_live_request(LocalRequestOwner& owner,
                                                       const session::Binding& binding,
                                                       const ReviewTicket& ticket,
                                                       session::Host& host);

// Attaches the analysis's audit entry, once; a refused entry is stamped
// "cancelled" and dropped.
[[nodiscard]] Result<void> attach_request_audit(LocalRequestOwner& owner,
                                                const session::Binding& binding,
                                                const ReviewTicket& ticket,
                                                local_ai_audit::LocalAiAuditEntry entry);

// Stamps the attached audit entry while it is still open (also known as
// reading the retained request's audit).
[[nodiscard]] Result<void> stamp_retained_request_audit(LocalRequestOwner& owner,
                                                        const session::Binding& binding,
                                                        const ReviewTicket& ticket,
                                                        local_ai_audit::Outcome outcome);

// Accepts the runtime's response against the reviewed request between two
// live captures, completes the diagnosis request, keeps the completed
// diagnosis and stamps the audit "validated"; the candidate as a JSON
// value. A failure after the attempt started abandons and cancels the
// diagnosis request.
[[nodiscard]] Result<Json> deliver_local_diagnosis(LocalRequestOwner& owner,
                                                   const session::Binding& binding,
                                                   const ReviewTicket& ticket, session::Host& host,
                                                   terminal_provider::ResponseSlot& response);

// What the completed context's items are re-resolved against.
struct CompletedRecheckInputs {
  context::ContextStores stores;
  std::span<const std::uint8_t> master_key;
  const context::GraphItemMap* graph_items = nullptr;  // none: an empty map
};

struct CompletedDiagnosisTicket {
  context::ContextRequest request;  // of the completed context
  terminal_provider::SelectedProfile destination;
};

[[nodiscard]] Result<CompletedDiagnosisTicket> check_completed_diagnosis_ticket(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// A copy of the consent of a completed diagnosis (also known as taking the
// completed diagnosis).
[[nodiscard]] Result<context_consent::ConsentProof> read_completed_acknowledgement(
    LocalRequestOwner& owner, const session::Binding& binding, const ReviewTicket& ticket);

// The completed candidate as a JSON value once every source of its context
// reads as saved; any failure from the currency check on clears the
// retained request.
[[nodiscard]] Result<Json> read_completed_diagnosis_response(LocalRequestOwner& owner,
                                                             const session::Binding& binding,
                                                             const ReviewTicket& ticket,
                                                             const CompletedRecheckInputs& inputs);

}  // namespace tessaline::terminal::context_request_ownership
