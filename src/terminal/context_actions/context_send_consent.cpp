#include "src/terminal/context_actions/context_send_consent.h"

#include <utility>

#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/live_guards.h"
#include "src/terminal/diagnosis/preflight.h"
#include "src/terminal/diagnosis/request_acknowledgement.h"
#include "src/terminal/diagnosis/send_confirmation.h"
#include "src/terminal/diagnosis/send_confirmation_dialog.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/diagnosis/ticket_checks.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_send_consent {

void SendAbandon::hold(std::shared_ptr<context_consent::SendConfirmation> confirmation) {
  std::shared_ptr<context_consent::SendConfirmation> release_now;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
      release_now = std::move(confirmation);
    } else {
      held_ = std::move(confirmation);
    }
  }
  context_consent::release_send_confirmation(release_now);
}

void SendAbandon::abandon() {
  std::shared_ptr<context_consent::SendConfirmation> held;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    held = std::move(held_);
  }
  context_consent::release_send_confirmation(held);
}

bool SendAbandon::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

namespace {

namespace live_policy = context_live_policy;
using context_consent::SendAttempt;

constexpr std::size_t kConsumeAnswerLimit = 65'536;
constexpr std::size_t kRetainedStateAnswerLimit = 4'096;

Result<void> require(bool holds, std::string_view sentence) {
  if (!holds) return fail(std::string(sentence));
  return {};
}

// Releases the held confirmation when the send ends, however it ends.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::shared_ptr<SendAbandon> abandon) : abandon_(std::move(abandon)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { abandon_->abandon(); }

 private:
  std::shared_ptr<SendAbandon> abandon_;
};

// The acknowledgement recorded as a signed consent with the hosted API.
Result<void> record_acknowledgement(const SendServices& services, const SendRequest& request) {
  const Json outcome = TRY(context_consent_ipc::run_consent_action(
      services.consent, request.binding, request.ticket, "acknowledge"));
  const bool recorded = outcome.is_object() && outcome.contains("state") &&
                        outcome["state"].is_string() && outcome["state"] == "recorded";
  return require(recorded, kAcknowledgementNotRecorded);
}

// The user's answer to "Send AI request": the confirmation, confirmed.
Result<std::shared_ptr<context_consent::SendConfirmation>> confirm_send(
    const SendServices& services, const context_consent::PreparedSendConfirmation& prepared) {
  TRY(require(services.window_label == "main", context_consent::kSendConfirmationStale));
  TRY(context_consent::check_send_confirmation_review(
      *prepared.confirmation, prepared.confirmation->facts, SendAttempt::prepared));
  if (services.consent.dialogs == nullptr)
    return fail(std::string(context_consent::kSendWorkerFailed));
  const context_consent::SendConfirmationPrompt prompt{services.window_label, prepared.text,
                                                       prepared.confirmation};
  return context_consent::send_confirmation_dialog_worker(*services.consent.dialogs, prompt);
}

// The consent consumed at the hosted API, under the account it was
// claimed under.
Result<context_consent::ConsumedOriginal> consume_consent(
    const live_policy::LivePolicyServices& policy,
    const context_consent::ClaimedOriginal& claimed) {
  const context_consent::ConsentApiCall call = TRY(context_consent::build_consume_request(claimed));
  const Json answer = TRY(live_policy::send_consent_api_call(policy, call, kConsumeAnswerLimit));
  return context_consent::check_consume_response(claimed, answer);
}

// The requester still listed, the policy synchronised again, unchanged
// from P0 and not expired at the policy clock.
Result<void> recheck_policy(const live_policy::LivePolicyServices& policy,
                            const SendRequest& request,
                            const context_provider_policy::WorkspacePolicy& authorized,
                            std::string_view changed) {
  const std::string public_key =
      TRY(live_policy::check_live_policy_requester(policy, request.binding, request.authority));
  const context_provider_policy::WorkspacePolicy current = TRY(
      live_policy::synchronize_live_policy(policy, request.binding, request.authority, public_key));
  TRY(require(terminal_distribution::same_synchronized_policy(authorized, current), changed));
  const std::uint64_t now = TRY(context_provider_consent::read_policy_clock(policy.clock));
  return require(now < current.outcome.expires_at, changed);
}

// Before dispatch: policy, target, destination, retained state and ticket
// are all still what was authorized.
Result<void> authorize_dispatch(const SendServices& services, const SendRequest& request,
                                const live_policy::LivePolicyAuthorization& authorized,
                                const context_consent::ConsumedOriginal& consumed) {
  const live_policy::LivePolicyServices& policy = services.policy;
  context_request_ownership::LocalRequestOwner& owner = *policy.owners.local_request_owner;
  TRY(recheck_policy(policy, request, authorized.policy, kPolicyChangedAfterConsumption));
  const context_provider_policy::CheckedTargetSnapshot target =
      TRY(live_policy::fetch_live_target_snapshot(policy, request.binding, request.authority,
                                                  request.attachment_id));
  TRY(require(context_provider_policy::target_snapshots_equal(target, authorized.target),
              kPolicyChangedAfterConsumption));
  const terminal_provider::SelectedProfile destination =
      TRY(ticket_checks::check_ticket_for_destination(owner, request.authority, request.ticket));
  TRY(terminal_provider::select_registry_provider(
      policy.client, request.binding.origin,
      {request.binding.scope.tenant_id, request.binding.scope.workspace_id}, destination));
  const context_consent::ConsentApiCall retained =
      TRY(context_consent::build_local_retained_state_request(consumed));
  const Json state =
      TRY(live_policy::send_consent_api_call(policy, retained, kRetainedStateAnswerLimit));
  const Json configuration =
      authorized.response.is_object() && authorized.response.contains("configuration")
          ? authorized.response["configuration"]
          : Json();
  TRY(context_consent::check_retained_state_response(consumed, state, configuration));
  TRY(recheck_policy(policy, request, authorized.policy, kPolicyChangedBeforeDispatch));
  TRY(context_provider_policy::recheck_original_request_policy(authorized.target,
                                                               request.authority));
  return ticket_checks::check_ticket_with_policy_preflight(
      owner, policy.host, request.authority, request.ticket,
      {authorized.policy, authorized.target, authorized.response}, policy.clock);
}

}  // namespace

Result<Json> send_context_diagnosis(const SendServices& services, const SendRequest& request) {
  const live_policy::LivePolicyServices& policy = services.policy;
  const std::shared_ptr<context_request_ownership::LocalRequestOwner> owner =
      policy.owners.local_request_owner;
  const std::shared_ptr<SendAbandon> abandon =
      request.abandon ? request.abandon : std::make_shared<SendAbandon>();
  if (!request.local_ai_owner || !owner)
    return fail(std::string(context_local_setup::kOwnedRuntimeIdentityUnavailable));

  TRY(record_acknowledgement(services, request));
  TRY(context_local_setup::check_local_ai_owner(*request.local_ai_owner));
  TRY(live_policy::authorize_live_request_policy(policy, request.binding, request.authority,
                                                 request.attachment_id, request.ticket));
  const context_consent::PreparedSendConfirmation prepared = TRY(
      context_request_ownership::claim_send_confirmation(owner, request.authority, request.ticket));
  // From the claim on every way out lets the confirmation go by the
  // abandon rule: a dialog that is declined, cannot be shown or answers
  // too late ends the retained request at once, not at its deadline.
  abandon->hold(prepared.confirmation);
  const ReleaseOnExit release(abandon);
  const std::shared_ptr<context_consent::SendConfirmation> confirmation =
      TRY(confirm_send(services, prepared));

  const AuthorizedPolicy authorized = std::make_shared<const live_policy::LivePolicyAuthorization>(
      TRY(live_policy::authorize_live_request_policy(policy, request.binding, request.authority,
                                                     request.attachment_id, request.ticket)));
  TRY(context_local_setup::check_local_ai_owner(*request.local_ai_owner));
  const context_consent::ClaimedOriginal claimed = TRY(context_consent::claim_owned_local_original(
      *owner, request.authority, request.ticket, confirmation));
  const context_consent::ConsumedOriginal consumed = TRY(consume_consent(policy, claimed));
  TRY(authorize_dispatch(services, request, *authorized, consumed));
  terminal_provider::PreparedOriginalResponse acknowledged =
      TRY(context_request_ownership::check_acknowledged_request(*owner, request.authority,
                                                                request.ticket));

  const GuardInputs guards{&policy.host, owner, request.authority, request.ticket, authorized};
  terminal_provider::RecordedResponse accepted;
  {
    const local_diagnosis_transport::TransportInputs transport{
        .acknowledged = acknowledged,
        .confirmation = confirmation,
        .local_ai_owner = request.local_ai_owner,
        .owner = owner,
        .authority = request.authority,
        .ticket = request.ticket,
        .recheck_send_with_local_owner =
            recheck_send_with_local_owner(guards, request.local_ai_owner),
        .recheck_send_with_policy = recheck_send_with_policy(guards, policy.clock),
    };
    accepted = TRY(
        local_diagnosis_transport::run_local_diagnosis_transport(services.transport, transport));
  }
  // The transport stage has ended: a confirmation it did not dispatch is
  // abandoned now, before the delivery.
  abandon->abandon();
  Result<Json> delivered =
      local_diagnosis_transport::deliver_local_send({.policy = policy,
                                                     .reference = request.binding,
                                                     .attachment_id = request.attachment_id,
                                                     .consumed = consumed,
                                                     .authorized_policy = *authorized,
                                                     .local_ai_owner = request.local_ai_owner,
                                                     .authority = request.authority,
                                                     .ticket = request.ticket},
                                                    std::move(accepted));
  // The original response attempt is settled by a delivered diagnosis; on
  // any failure the claim cancels the request when it is dropped.
  if (delivered) acknowledged.claim.disarm();
  return delivered;
}

SendGuard recheck_send_with_local_owner(
    GuardInputs inputs, std::shared_ptr<const context_local_setup::LocalAiOwner> local_ai_owner) {
  return
      [inputs = std::move(inputs), local_ai_owner = std::move(local_ai_owner)]() -> Result<void> {
        if (!local_ai_owner || !inputs.owner || !inputs.host || !inputs.authorized_policy)
          return fail(std::string(context_local_setup::kOwnedRuntimeIdentityUnavailable));
        TRY(context_local_setup::check_local_ai_owner(*local_ai_owner));
        TRY(context_provider_policy::recheck_original_request_policy(
            inputs.authorized_policy->target, inputs.authority));
        return ticket_checks::check_ticket_with_session_host(*inputs.owner, *inputs.host,
                                                             inputs.authority, inputs.ticket);
      };
}

SendGuard recheck_send_with_policy(GuardInputs inputs, const Clock& clock) {
  return [inputs = std::move(inputs), clock = &clock]() -> Result<void> {
    if (!inputs.owner || !inputs.host || !inputs.authorized_policy)
      return fail(std::string(context_request_ownership::kOwnerUnavailable));
    const live_policy::LivePolicyAuthorization& authorized = *inputs.authorized_policy;
    TRY(context_provider_policy::recheck_original_request_policy(authorized.target,
                                                                 inputs.authority));
    return ticket_checks::check_ticket_with_policy_preflight(
        *inputs.owner, *inputs.host, inputs.authority, inputs.ticket,
        {authorized.policy, authorized.target, authorized.response}, *clock);
  };
}

}  // namespace tessaline::terminal::context_send_consent
