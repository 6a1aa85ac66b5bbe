/*
 * Wraps one hosted policy request between two rounds of checks on the same retained request. The
 * first round settles the signing key, the synchronized policy and the remote target; the second
 * reads policy and target again and refuses if either differs. PolicyCheck lends the steps one set
 * of references, so both rounds judge against the same authority, ticket and snapshot. A failing
 * step returns at once through TRY, so the order of the calls decides which refusal the caller
 * sees.
 */
#include "src/terminal/context_actions/context_policy_ipc.h"

#include <string>
#include <utility>

#include "src/desktop_api/metadata.h"
#include "src/desktop_api/origin_policy.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/consent.h"
#include "src/terminal/diagnosis/single_flight.h"
#include "src/terminal/diagnosis/ticket_checks.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_policy_ipc {

Result<void> check_original_requester_access(desktop_api::DesktopApiClient& client,
                                             std::string_view application_identifier,
                                             const binding::DeviceIdentityLoader& load_identity,
                                             const session::SessionReference& reference,
                                             const session::Binding& original) {
  const binding::CheckedBinding fresh = TRY(binding::check_session_device_binding(
      client, application_identifier, load_identity, reference, false));
  // Equal bindings are not enough: a requester whose access was withdrawn while the binding stayed
  // the same is refused too, with the same sentence.
  if (!session::same_binding(fresh.binding, original) || !fresh.requester_access) {
    return fail(std::string(kOriginalRequesterChanged));
  }
  return {};
}

Result<context_provider_policy::RemoteTargetSnapshot> fetch_remote_session_target(
    desktop_api::DesktopApiClient& client, const session::SessionReference& reference,
    const session::Binding& authority) {
  // The tenant and workspace ids go through scope validation before they become part of the
  // request path.
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  const Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      client, reference.origin, prefix + "/sessions/" + reference.session_id + "/target",
      kSessionTargetAnswerLimit));
  return context_provider_policy::read_remote_target_snapshot(authority, answer);
}

Result<void> verify_original_policy_source(const PolicyCheckServices& services,
                                           context_request_ownership::LocalRequestOwner& owner,
                                           const session::Binding& authority,
                                           const context_request_ownership::ReviewTicket& ticket) {
  // The snapshot is taken anew on each call, not handed in, so the ticket is held against what the
  // owner retains now and not against what the caller saw earlier.
  const ticket_checks::OriginalSnapshot snapshot =
      TRY(ticket_checks::check_ticket_for_original_snapshot(owner, authority, ticket));
  // This refers into what the snapshot holds, so the snapshot has to stay alive until the recheck
  // below has returned.
  const context_request_ownership::OriginalRequest& request = *snapshot.original;
  const context::GraphItemMap graph =
      TRY(graph_context::fetch_graph_context(snapshot.sources, authority, services.client));
  // Fetching the graph goes through the client and can take time, so the request's review identity
  // is confirmed after it and before the stores are read.
  TRY(diagnosis_request::check_local_request_review_identity(*snapshot.diagnosis, authority,
                                                             ticket.review_id));
  if (!services.data_directory) return fail("Context app data unavailable.");
  const review_tasks::ScopeStoreAccess access{std::string(services.application_identifier),
                                              *services.data_directory, services.keys};
  return review_tasks::recheck_original_policy_source_task(access, owner, authority, ticket,
                                                           request, graph);
}

Result<Json> policy_display_receipt_error(Json receipt) {
  try {
    // The text is thrown away; only whether dump() throws matters. A string holding the lone byte
    // 0xFF is not UTF-8 and makes it throw, which becomes a failed Result, while {"a": 1} is
    // returned unchanged.
    static_cast<void>(receipt.dump());
  } catch (const Json::exception&) {
    return fail(std::string(kReceiptEncodingFailed));
  }
  return receipt;
}

namespace {

using context_request_ownership::LocalRequestOwner;
using context_request_ownership::ReviewTicket;
namespace policy_checks = context_provider_policy;

policy::Scope scope_of(const session::SessionReference& reference) {
  return {reference.scope.tenant_id, reference.scope.workspace_id};
}

// Everything a step between the long ones re-reads.
struct PolicyCheck {
  // All members are references, most of them to locals of check_inference_policy, so a PolicyCheck
  // must not outlive that call.
  const PolicyCheckServices& services;
  const session::SessionReference& reference;
  const ReviewTicket& ticket;
  const session::Binding& authority;
  LocalRequestOwner& owner;
  const ticket_checks::OriginalSnapshot& snapshot;

  // Reads the diagnosis through the snapshot taken at the start and compares it with the ticket's
  // review; it is repeated between the longer steps to stop early once the two no longer agree.
  Result<void> review_identity() const {
    return diagnosis_request::check_local_request_review_identity(*snapshot.diagnosis, authority,
                                                                  ticket.review_id);
  }
  Result<void> requester() const {
    return check_original_requester_access(services.client, services.application_identifier,
                                           services.load_identity, reference, authority);
  }
  Result<void> provider() const {
    // The selected provider is dropped: the step asks only whether the snapshot's destination can
    // still be selected in this scope.
    TRY(terminal_provider::select_registry_provider(services.client, reference.origin,
                                                    scope_of(reference), snapshot.destination));
    return {};
  }
  Result<void> sources() const {
    return verify_original_policy_source(services, owner, authority, ticket);
  }
  // Both rounds pass the same public key, so a difference between their results does not come from
  // a different key.
  Result<terminal_distribution::SyncedPolicy> policy(std::string_view public_key) const {
    return terminal_distribution::sync_workspace_policy(services.sync, reference.origin,
                                                        authority.owner_id, authority.device_id,
                                                        public_key, scope_of(reference));
  }
  Result<policy_checks::RemoteTargetSnapshot> target() const {
    return fetch_remote_session_target(services.client, reference, authority);
  }
};

// The device key that signs for the scope now must be the one the retained
// consent was signed with: no copy of that key is kept, the proof itself
// says which key made it.
Result<std::string> signing_key(const PolicyCheck& check) {
  const PolicyCheckServices& services = check.services;
  terminal_identity::DeviceIdentity identity =
      TRY(services.load_identity(services.client, services.application_identifier,
                                 check.reference.origin, scope_of(check.reference), false));
  // Two outcomes are kept apart here: a proof that cannot be examined returns its own error
  // through TRY, while a proof made by another key yields false and is refused below.
  const bool signed_by = TRY(
      terminal_provider::consent_signed_by(check.snapshot.acknowledgement, identity.public_key));
  if (!signed_by || identity.owner_id != check.authority.owner_id) {
    return fail(std::string(kSigningAccountChanged));
  }
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the key text.
  return std::move(identity.public_key);
}

Result<Json> request_policy(const PolicyCheck& check) {
  const Json& intent = check.snapshot.acknowledgement.intent;
  // An intent that is no object gives end(), just as a missing consent_id does. The test for end()
  // has to come first, because the iterator may be read only after it.
  const auto consent_id = intent.is_object() ? intent.find("consent_id") : intent.end();
  if (consent_id == intent.end() || !consent_id->is_string()) {
    return fail(std::string(kAcknowledgementIdentityInvalid));
  }
  const std::string prefix = TRY(records::validate_terminal_scope(
      check.reference.scope.tenant_id, check.reference.scope.workspace_id));
  // With a consent_id of "c1" the path ends in "/providers/consents/c1/policy".
  const std::string path =
      prefix + "/providers/consents/" + consent_id->get_ref<const std::string&>() + "/policy";
  Json body = context_consent::serialize_consent_proof(check.snapshot.acknowledgement);
  {
    // The helper is used only as a test and receives a copy, so body stays intact for sending. Its
    // receipt sentence is replaced, since here it is the proof that cannot be encoded.
    Result<Json> encodable = policy_display_receipt_error(body);
    if (!encodable) return fail(std::string(kProofEncodingFailed));
  }
  // Path and body are checked together as the last step before the request is sent.
  TRY(desktop_api::check_native_provider_policy_request(path, body));
  return desktop_api::terminal_metadata_request(check.services.client, check.reference.origin, path,
                                                body, kPolicyAnswerLimit);
}

}  // namespace

Result<Json> check_inference_policy(const PolicyCheckServices& services,
                                    const session::SessionReference& reference,
                                    const ReviewTicket& ticket) {
  desktop_api::DesktopApiClient& client = services.client;
  TRY(binding::validate_binding_identity(reference));
  TRY(context_request_ownership::check_local_request_ticket(ticket));
  // This binding is the yardstick for the whole check: requester, sources, signing owner and
  // ticket are all compared with it in both rounds or in the step between.
  const session::Binding authority = TRY(client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  LocalRequestOwner& owner = *services.owners.local_request_owner;
  const ticket_checks::OriginalSnapshot snapshot =
      TRY(ticket_checks::check_ticket_for_original_snapshot(owner, authority, ticket));
  // The guard is a named local so that it lasts until the function returns; an unnamed result
  // would end with its statement. It is taken after the ticket has passed, so a refused ticket
  // never occupies it.
  const context_consent::GuardToken guard =
      TRY(context_consent::begin_policy_check(services.owners.live_guard_flags));
  const PolicyCheck check{services, reference, ticket, authority, owner, snapshot};

  TRY(check.requester());
  TRY(check.review_identity());
  TRY(check.provider());
  TRY(check.sources());
  TRY(check.review_identity());
  const std::string public_key = TRY(signing_key(check));
  TRY(check.review_identity());
  const terminal_distribution::SyncedPolicy first_policy = TRY(check.policy(public_key));
  // A sync can succeed and still bring no usable policy, so this is tested separately, before the
  // target is read and the request sent.
  if (!first_policy.outcome.usable_policy) return fail(std::string(kPolicyUnavailable));
  const policy_checks::RemoteTargetSnapshot first_target = TRY(check.target());
  TRY(check.review_identity());
  // Acknowledgement is confirmed directly before the request, after all the waiting of the first
  // round.
  TRY(ticket_checks::check_ticket_acknowledged(owner, authority, ticket));

  // The answer is only held here; it is not interpreted until the second round has passed.
  const Json response = TRY(request_policy(check));

  TRY(check.review_identity());
  TRY(check.requester());
  TRY(check.review_identity());
  const terminal_distribution::SyncedPolicy second_policy = TRY(check.policy(public_key));
  // For example, a policy replaced while the request was under way makes the second sync differ
  // from the first, and the answer already received is dropped.
  if (!terminal_distribution::same_synchronized_policy(first_policy, second_policy)) {
    return fail(std::string(kPolicyChanged));
  }
  const policy_checks::RemoteTargetSnapshot second_target = TRY(check.target());
  // Two successful readings can still differ, and a decision obtained across that difference is
  // not used.
  if (!(first_target == second_target)) return fail(std::string(kTargetChanged));
  TRY(check.provider());
  TRY(check.sources());
  TRY(check.requester());
  TRY(check.review_identity());

  // The receipt is built from the second readings, the ones taken after the answer, together with
  // that answer and the injected clock.
  const policy_checks::PolicyOutcome receipt = TRY(ticket_checks::check_ticket_for_policy_preflight(
      owner, authority, ticket,
      ticket_checks::PolicyInputs{second_policy,
                                  policy_checks::CheckedTargetSnapshot{second_target}, response},
      services.clock));
  return policy_display_receipt_error(policy_checks::serialize_policy_outcome(receipt));
}

}  // namespace tessaline::terminal::context_policy_ipc
