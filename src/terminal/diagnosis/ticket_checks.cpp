/*
 * Ticket forms funnel into check_acknowledged_ticket, which locks the owner, validates the
 * retained slot, runs the form's step and repeats the identity check before it succeeds. Forms
 * that hand a value back go through check_for, which parks the step's value until that closing
 * check has passed; the others pass a step without a value directly. One owner lock spans the
 * validation, the step and the closing check, so all of them see the same slot. Steps that consult
 * the live shell do so before they read the policy clock or build their answer.
 */
#include "src/terminal/diagnosis/ticket_checks.h"

#include <optional>
#include <string>
#include <utility>

#include "src/terminal/context/live_source.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/consumption.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/diagnosis/request_review.h"

namespace tessaline::terminal::ticket_checks {

namespace policy_checks = context_provider_policy;

namespace {

// Runs the common check with a finishing step that yields a value; the
// value is handed back only when the last identity check passed too.
template <class T, class Make>
Result<T> check_for(LocalRequestOwner& owner, const session::Binding& authority,
                    const ReviewTicket& ticket, Make make) {
  // Starts empty so that T needs no default constructor. It lives outside the callback because the
  // value must survive until the closing identity check has run.
  std::optional<T> out;
  TRY(check_acknowledged_ticket(owner, authority, ticket,
                                [&](const AcknowledgedRequest& request) -> Result<void> {
                                  // The inner TRY leaves only the lambda: a failing step leaves
                                  // `out` empty, and its error comes back through the outer TRY.
                                  out.emplace(TRY(make(request)));
                                  return {};
                                }));
  // Reaching this line means the step ran and succeeded, so the optional holds a value; every
  // failure has already returned at the TRY above.
  return std::move(*out);
}

Result<void> no_finishing_step(const AcknowledgedRequest&) {
  return {};
}

}  // namespace

Result<void> check_acknowledged_ticket(LocalRequestOwner& owner, const session::Binding& authority,
                                       const ReviewTicket& ticket, const FinishingStep& finish) {
  // Needs nothing from the owner, so a malformed ticket is refused without waiting for the lock.
  TRY(context_request_ownership::check_local_request_ticket(ticket));
  auto guard = owner.state.lock();
  if (!guard) return fail(std::string(context_request_ownership::kOwnerUnavailable));
  const auto& slot = (*guard)->slot;
  // The empty slot must be tested first, since the later operands dereference it. An empty slot, a
  // retained id of 63 characters and a ticket for another review all give the same message, so a
  // caller cannot tell them apart.
  if (!slot || slot->ticket.review_id.size() != 64 ||
      !context_request_ownership::slot_matches(**guard, authority, ticket)) {
    return fail(std::string(kAcknowledgedMismatch));
  }
  // This reference points into retained state and is good only while `guard` lives. The handle is
  // dereferenced without a test, so a filled slot has to carry a diagnosis.
  const diagnosis_request::DiagnosisRequest& diagnosis = *slot->diagnosis;
  TRY(diagnosis_request::check_diagnosis_request_current(diagnosis, authority));
  // The slot match compares the ticket with the slot; this ties the diagnosis's own id to the
  // ticket as well, so a slot holding the diagnosis of a different review is refused.
  if (diagnosis.request_id.size() != 64 || diagnosis.request_id != ticket.review_id) {
    return fail(std::string(diagnosis_request::kReviewIdentityChanged));
  }
  // Tested before the acknowledgement itself, so a slot with its dialog still open reports
  // "pending" and not "unavailable".
  if (slot->acknowledgement_pending) {
    return fail(std::string(context_request_ownership::kAcknowledgementPending));
  }
  // This test and the next must precede the consent verification, which dereferences both
  // pointers.
  if (!slot->original) return fail(std::string(context_request_ownership::kOriginalIsUnavailable));
  if (!slot->acknowledgement) {
    return fail(std::string(context_request_ownership::kAcknowledgementIsUnavailable));
  }
  TRY(terminal_provider::verify_retained_consent(*slot->acknowledgement, *slot->original));
  // The two references are good only during the call. The third member is a copy of the shared
  // pointer, which lets a step hand the original out past the end of the lock.
  TRY(finish(AcknowledgedRequest{*slot->original, *slot->acknowledgement, slot->original}));
  // Covers the time the step took: if the review identity no longer holds, the form fails even
  // though the step succeeded, and a value held by check_for is dropped.
  TRY(diagnosis_request::check_local_request_review_identity(diagnosis, authority,
                                                             ticket.review_id));
  return {};
}

Result<void> check_original_live_projection(
    session::Host& host, const session::Binding& authority,
    const context_request_ownership::OriginalRequest& original) {
  // Only the success of the capture counts here; the captured value itself is discarded.
  TRY(live_source::capture_live_projection(host, authority, original.context));
  return {};
}

Result<policy_checks::PolicyOutcome> check_ticket_for_policy_preflight(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket,
    const PolicyInputs& inputs, const Clock& clock) {
  return check_for<policy_checks::PolicyOutcome>(
      owner, authority, ticket,
      [&](const AcknowledgedRequest& request) -> Result<policy_checks::PolicyOutcome> {
        // Read inside the step, so time spent waiting for the owner lock is already included in
        // `now`.
        const std::uint64_t now = TRY(context_provider_consent::read_policy_clock(clock));
        // The outcome is returned as a value without testing whether it allows anything, so a
        // caller must inspect it before acting on it. This form does not consult the live shell
        // either.
        return policy_checks::preflight_provider_request_policy(
            request.original, request.acknowledgement, ticket, inputs.policy, inputs.target, now,
            inputs.preflight, policy_checks::kRecordedConsent);
      });
}

Result<diagnosis_request::DiagnosisRequestHandle> check_ticket_for_diagnosis_request(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket) {
  return check_for<diagnosis_request::DiagnosisRequestHandle>(
      owner, authority, ticket,
      [](const AcknowledgedRequest& request) -> Result<diagnosis_request::DiagnosisRequestHandle> {
        return request.original.diagnosis;
      });
}

Result<terminal_provider::SelectedProfile> check_ticket_for_destination(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket) {
  return check_for<terminal_provider::SelectedProfile>(
      owner, authority, ticket,
      [](const AcknowledgedRequest& request) -> Result<terminal_provider::SelectedProfile> {
        return request.original.review.destination;
      });
}

Result<AcknowledgedDestination> check_ticket_for_live_destination(LocalRequestOwner& owner,
                                                                  session::Host& host,
                                                                  const session::Binding& authority,
                                                                  const ReviewTicket& ticket) {
  return check_for<AcknowledgedDestination>(
      owner, authority, ticket,
      [&](const AcknowledgedRequest& request) -> Result<AcknowledgedDestination> {
        // Runs before the copies are made, so a projection that no longer matches yields an error
        // and no destination.
        TRY(check_original_live_projection(host, authority, request.original));
        return AcknowledgedDestination{request.acknowledgement,
                                       request.original.review.destination};
      });
}

Result<OriginalSnapshot> check_ticket_for_original_snapshot(LocalRequestOwner& owner,
                                                            const session::Binding& authority,
                                                            const ReviewTicket& ticket) {
  return check_for<OriginalSnapshot>(
      owner, authority, ticket, [](const AcknowledgedRequest& request) -> Result<OriginalSnapshot> {
        // `request.shared` keeps the original alive in the snapshot even if the owner later lets
        // go of its own pointer.
        return OriginalSnapshot{request.acknowledgement, request.original.context.request.sources,
                                request.original.diagnosis, request.original.review.destination,
                                request.shared};
      });
}

Result<void> check_ticket_with_source_recheck(
    LocalRequestOwner& owner, const session::Binding& authority, const ReviewTicket& ticket,
    const std::filesystem::path& data_directory, std::string_view scope_directory,
    std::span<const std::uint8_t> master_key, const context::GraphItemMap& graph_items) {
  return check_acknowledged_ticket(
      owner, authority, ticket, [&](const AcknowledgedRequest& request) -> Result<void> {
        return terminal_provider::storage_directory_names(
            data_directory, scope_directory, master_key, graph_items, authority, request.original);
      });
}

Result<void> check_ticket_with_live_result_policy(
    LocalRequestOwner& owner, session::Host& host, const session::Binding& authority,
    const ReviewTicket& ticket, const policy_checks::WorkspacePolicy& policy,
    const policy_checks::CheckedTargetSnapshot& target, const Json& delivery,
    const Json& consumed_outcome, const Clock& clock) {
  return check_acknowledged_ticket(
      owner, authority, ticket, [&](const AcknowledgedRequest& request) -> Result<void> {
        TRY(check_original_live_projection(host, authority, request.original));
        // Taken after the live projection check, so the policy is judged at a time that includes
        // that work.
        const std::uint64_t now = TRY(context_provider_consent::read_policy_clock(clock));
        TRY(policy_checks::check_local_result_delivery_policy(
            request.original, request.acknowledgement, ticket, policy, target, now, delivery,
            consumed_outcome));
        return {};
      });
}

Result<void> check_ticket_acknowledged(LocalRequestOwner& owner, const session::Binding& authority,
                                       const ReviewTicket& ticket) {
  return check_acknowledged_ticket(owner, authority, ticket, no_finishing_step);
}

Result<void> check_ticket_with_policy_preflight(LocalRequestOwner& owner, session::Host& host,
                                                const session::Binding& authority,
                                                const ReviewTicket& ticket,
                                                const PolicyInputs& inputs, const Clock& clock) {
  return check_acknowledged_ticket(
      owner, authority, ticket, [&](const AcknowledgedRequest& request) -> Result<void> {
        TRY(check_original_live_projection(host, authority, request.original));
        // The first reading feeds the preflight, the second judges its outcome. With readings of
        // 1000 and 1005, the preflight is evaluated at 1000 and the permission is tested at 1005,
        // so an outcome that lapsed in between is refused.
        const std::uint64_t before = TRY(context_provider_consent::read_policy_clock(clock));
        const policy_checks::PolicyOutcome outcome =
            TRY(policy_checks::preflight_provider_request_policy(
                request.original, request.acknowledgement, ticket, inputs.policy, inputs.target,
                before, inputs.preflight, policy_checks::kRecordedConsent));
        const std::uint64_t after = TRY(context_provider_consent::read_policy_clock(clock));
        // Turns the outcome into a pass or a failure; without it a "deny" would count as success,
        // because the preflight returns denial as an ordinary value.
        TRY(context_consent::check_original_policy_allowed(outcome, after));
        return {};
      });
}

Result<void> check_ticket_with_session_host(LocalRequestOwner& owner, session::Host& host,
                                            const session::Binding& authority,
                                            const ReviewTicket& ticket) {
  return check_acknowledged_ticket(
      owner, authority, ticket, [&](const AcknowledgedRequest& request) -> Result<void> {
        return check_original_live_projection(host, authority, request.original);
      });
}

}  // namespace tessaline::terminal::ticket_checks
