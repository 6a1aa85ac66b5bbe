/*
 * Obtains the hosted API's policy answer for a live request and accepts it only if the device's
 * own view held still meanwhile. The core routine samples the workspace policy and the local
 * target, asks for the answer, samples both again and compares. Provider selection and the
 * requester check bracket that whole sequence, running once before it and once after. The
 * authorizing entry point then rechecks the target and runs the ticket's policy preflight on the
 * result. The first failure ends the run, and no state is kept here between calls.
 */
#include "src/terminal/diagnosis/context_live_policy.h"

#include <string>
#include <utility>

#include "src/desktop_api/metadata.h"
#include "src/desktop_api/origin_policy.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/diagnosis/context_provider_consent.h"
#include "src/terminal/diagnosis/ticket_checks.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_live_policy {

namespace policy_checks = context_provider_policy;

namespace {

constexpr std::string_view kConsentUnavailable = "Original consent unavailable.";

policy::Scope scope_of(const session::SessionReference& reference) {
  return {reference.scope.tenant_id, reference.scope.workspace_id};
}

// Compares the client's current generation with the one the call was built under; any difference
// counts, not just a higher number.
Result<void> require_account(const desktop_api::DesktopApiClient& client, std::uint64_t expected) {
  if (client.account_generation() != expected) {
    return fail(std::string(kOriginalAccountChanged));
  }
  return {};
}

// The local result route: the consumed consent's own call.
Result<Json> request_local_result_policy(const LivePolicyServices& services,
                                         const context_consent::ConsumedOriginal& consumed) {
  // Goes through `send_consent_api_call`, so the account is compared before and after the request.
  const context_consent::ConsentApiCall call =
      TRY(context_consent::build_local_result_policy_request(consumed.authority, consumed.proof));
  return send_consent_api_call(services, call, kAuthorizationAnswerLimit);
}

// The consent policy route with the retained acknowledgement as its body.
Result<Json> request_consent_policy(const LivePolicyServices& services,
                                    const session::SessionReference& reference,
                                    const context_consent::ConsentProof& acknowledgement) {
  // An intent that is not an object is mapped to its own `end()`, so it falls into the same
  // refusal as a missing consent id.
  const auto consent_id = acknowledgement.intent.is_object()
                              ? acknowledgement.intent.find("consent_id")
                              : acknowledgement.intent.end();
  if (consent_id == acknowledgement.intent.end() || !consent_id->is_string()) {
    return fail(std::string(kConsentUnavailable));
  }
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  const std::string path =
      prefix + "/providers/consents/" + consent_id->get_ref<const std::string&>() + "/policy";
  const Json body = context_consent::serialize_consent_proof(acknowledgement);
  // Checks path and body before the request goes out; a refusal here means nothing is sent.
  TRY(desktop_api::check_native_provider_policy_request(path, body));
  return desktop_api::terminal_metadata_request(services.client, reference.origin, path, body,
                                                kAuthorizationAnswerLimit);
}

}  // namespace

Result<Json> send_consent_api_call(const LivePolicyServices& services,
                                   const context_consent::ConsentApiCall& call,
                                   std::size_t answer_limit) {
  // Refuses before sending if the account has already moved: a call built under generation 4 does
  // not go out once the client is at 5.
  TRY(require_account(services.client, call.account_generation));
  // Kept as a Result instead of unwrapped with TRY, since an early return on a failed request
  // would skip the second account check.
  Result<Json> answer = desktop_api::terminal_metadata_request(services.client, call.origin,
                                                               call.path, call.body, answer_limit);
  // An account that moved while the call was out is the answer, whatever
  // the request itself then made of it.
  TRY(require_account(services.client, call.account_generation));
  return answer;
}

Result<context_provider_policy::WorkspacePolicy> synchronize_live_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view public_key) {
  return terminal_distribution::sync_workspace_policy(services.sync, reference.origin,
                                                      authority.owner_id, authority.device_id,
                                                      public_key, scope_of(reference));
}

// Confirms that the session's current binding still equals `authority` and still has requester
// access, then loads the device identity and matches its owner. The public key it returns is what
// the policy synchronization needs, so this runs before the first sync.
Result<std::string> check_live_policy_requester(const LivePolicyServices& services,
                                                const session::SessionReference& reference,
                                                const session::Binding& authority) {
  const binding::CheckedBinding listed = TRY(binding::check_session_device_binding(
      services.client, services.application_identifier, services.load_identity, reference, false));
  if (!session::same_binding(listed.binding, authority) || !listed.requester_access) {
    return fail(std::string(kRequesterChanged));
  }
  terminal_identity::DeviceIdentity identity =
      TRY(services.load_identity(services.client, services.application_identifier, reference.origin,
                                 scope_of(reference), false));
  if (identity.owner_id != authority.owner_id) return fail(std::string(kPolicyAccountChanged));
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(identity.public_key);
}

// The path names the session and device from `authority`; the attachment id is not sent but goes
// to the reader, together with the host, when the answer is bound to the local target.
Result<policy_checks::CheckedTargetSnapshot> fetch_live_target_snapshot(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id) {
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  const std::string path =
      prefix + "/sessions/" + authority.session_id + "/local-target/" + authority.device_id;
  Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      services.client, reference.origin, path, kLocalTargetAnswerLimit));
  policy_checks::BoundLocalTargetSnapshot local = TRY(policy_checks::read_local_target_snapshot(
      services.host, authority, attachment_id, std::move(answer)));
  return policy_checks::CheckedTargetSnapshot{std::move(local)};
}

// Leaves `response` uninterpreted: success means that the surroundings of the answer held, not
// that the answer allows anything. Callers have to judge its content themselves.
Result<LivePolicyAuthorization> live_request_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id,
    const context_request_ownership::ReviewTicket& ticket,
    const std::optional<context_consent::ConsumedOriginal>& consumed) {
  // Comes first because the later steps depend on it: the destination feeds both provider
  // selections, and the acknowledgement is the body of the consent policy request.
  const ticket_checks::AcknowledgedDestination acknowledged =
      TRY(ticket_checks::check_ticket_for_live_destination(*services.owners.local_request_owner,
                                                           services.host, authority, ticket));
  const std::string public_key = TRY(check_live_policy_requester(services, reference, authority));
  const policy::Scope scope = scope_of(reference);
  // Only success or failure matters here, as the selected provider is not kept. The same selection
  // is repeated after the answer.
  TRY(terminal_provider::select_registry_provider(services.client, reference.origin, scope,
                                                  acknowledged.destination));
  // First of the two samples. Both must be taken before the request below, or a change during the
  // request could go unnoticed.
  const policy_checks::WorkspacePolicy first_policy =
      TRY(synchronize_live_policy(services, reference, authority, public_key));
  const policy_checks::CheckedTargetSnapshot first_target =
      TRY(fetch_live_target_snapshot(services, reference, authority, attachment_id));

  Json response;
  // A consumed consent asks the local result route with its own proof; without one, the
  // acknowledgement found through the ticket goes to the consent policy route.
  if (consumed) {
    response = TRY(request_local_result_policy(services, *consumed));
  } else {
    response = TRY(request_consent_policy(services, reference, acknowledged.acknowledgement));
  }

  policy_checks::WorkspacePolicy second_policy =
      TRY(synchronize_live_policy(services, reference, authority, public_key));
  policy_checks::CheckedTargetSnapshot second_target =
      TRY(fetch_live_target_snapshot(services, reference, authority, attachment_id));
  // The answer holds only for what the device saw on both sides of it.
  if (!terminal_distribution::same_synchronized_policy(first_policy, second_policy) ||
      !policy_checks::target_snapshots_equal(first_target, second_target)) {
    return fail(std::string(kPolicyOrTargetChanged));
  }
  // The clock is read after the second samples, so time spent on the requests counts against the
  // policy. With an expiry of 1000, a clock of 999 passes and 1000 is refused.
  const std::uint64_t now = TRY(context_provider_consent::read_policy_clock(services.clock));
  if (now >= second_policy.outcome.expires_at) return fail(std::string(kPolicyOrTargetChanged));
  TRY(terminal_provider::select_registry_provider(services.client, reference.origin, scope,
                                                  acknowledged.destination));
  // Repeats the requester check for its failure alone, so that access or ownership lost during the
  // requests still stops the run; the key it returns is dropped.
  TRY(check_live_policy_requester(services, reference, authority));
  // Hands on the second samples, the ones whose expiry was just tested.
  return LivePolicyAuthorization{std::move(second_policy), std::move(second_target),
                                 std::move(response)};
}

// Passes no consumed consent, so the answer comes from the consent policy route.
Result<LivePolicyAuthorization> authorize_live_request_policy(
    const LivePolicyServices& services, const session::SessionReference& reference,
    const session::Binding& authority, std::string_view attachment_id,
    const context_request_ownership::ReviewTicket& ticket) {
  LivePolicyAuthorization authorized =
      TRY(live_request_policy(services, reference, authority, attachment_id, ticket, std::nullopt));
  // Both checks work on the target, policy and response just obtained, so they must follow the run
  // above; the authorization is returned only if both pass.
  TRY(policy_checks::recheck_original_request_policy(authorized.target, authority));
  TRY(ticket_checks::check_ticket_with_policy_preflight(
      *services.owners.local_request_owner, services.host, authority, ticket,
      ticket_checks::PolicyInputs{authorized.policy, authorized.target, authorized.response},
      services.clock));
  return authorized;
}

}  // namespace tessaline::terminal::context_live_policy
