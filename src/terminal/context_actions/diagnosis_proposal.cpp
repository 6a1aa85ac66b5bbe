/*
 * Turns a completed diagnosis into a command proposal by collecting what the delivery needs and
 * checking again, between the slow steps, that nothing it rests on has changed. The entry point
 * runs the local gates, takes the preparation guard and passes it on. The preparation then reads
 * the key and identity, fetches the device list, session target, policies and graph facts, and
 * obtains the executable digest. One authority and one completed ticket, both taken at the start,
 * are the yardstick for the later checks. The first refusal ends the work, and only the last step
 * hands the collected input to the delivery worker.
 */
#include "src/terminal/context_actions/diagnosis_proposal.h"

#include <utility>

#include "common/base64.h"
#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context_actions/completed_result_tasks.h"
#include "src/terminal/context_actions/context_proposal_ipc.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/live_guards.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::diagnosis_proposal {

namespace ownership = context_request_ownership;
using ownership::ReviewTicket;

namespace {

policy::Scope scope_of(const session::SessionReference& reference) {
  return {reference.scope.tenant_id, reference.scope.workspace_id};
}

// A missing member, a value of another type and a non-object all count as a mismatch, not as an
// error: {"status": 1} compared with "active" gives false. The type test has to come before
// get_ref, which requires a string.
bool is_text(const Json& object, std::string_view name, std::string_view expected) {
  if (!object.is_object()) return false;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// The workspace still lists this device, active, for the signed-in user
// with the key that signs for it now.
Result<void> check_enrolled_device_key(desktop_api::DesktopApiClient& client,
                                       const session::SessionReference& reference,
                                       std::string_view prefix, const session::Binding& authority,
                                       const terminal_identity::AppIdentity& identity) {
  const Json answer = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin, std::string(prefix) + "/devices", std::nullopt, std::nullopt));
  const std::string key = identity.device_key.public_key_text();
  // Points into answer instead of copying the list. A malformed answer leaves it null and ends in
  // the same refusal as a list without a match.
  const Json* devices =
      answer.is_object() && answer.contains("devices") ? &answer["devices"] : nullptr;
  if (devices != nullptr && devices->is_array()) {
    for (const Json& device : *devices) {
      // All six fields must match within one entry. A row with the right device_id and key but
      // another status is passed over, and fields from two rows are not combined.
      if (is_text(device, "tenant_id", authority.tenant_id) &&
          is_text(device, "workspace_id", authority.workspace_id) &&
          is_text(device, "device_id", authority.device_id) &&
          is_text(device, "owner_id", identity.owner_id) && is_text(device, "public_key", key) &&
          is_text(device, "status", "active")) {
        return {};
      }
    }
  }
  return fail(std::string(kEnrolledKeyChanged));
}

// The session's target, kept whole, bound to the signed-in user.
Result<Json> fetch_owned_session_target(desktop_api::DesktopApiClient& client,
                                        const session::SessionReference& reference,
                                        std::string_view prefix, const session::Binding& authority,
                                        std::string_view owner_id) {
  Json answer = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin,
      std::string(prefix) + "/sessions/" + authority.session_id + "/target", std::nullopt,
      std::nullopt));
  // The member is tested before it is looked up, because operator[] on a non-const object would
  // insert a missing one and alter the document that is returned whole.
  const bool owned = answer.is_object() && answer.contains("binding") &&
                     is_text(answer["binding"], "owner_id", owner_id);
  if (!owned) return fail(std::string(kSessionChanged));
  return answer;
}

}  // namespace

Result<context::GraphItemMap> gather_proposal_graph_projections(
    desktop_api::DesktopApiClient& client, const session::Binding& authority,
    std::span<const context::ContextSource> sources) {
  return graph_context::fetch_graph_context(sources, authority, client);
}

Result<Json> prepare_diagnosis_proposal(const ProposalServices& services,
                                        const session::SessionReference& reference,
                                        const ReviewTicket& ticket,
                                        const ipc::HumanSelection& selection,
                                        context_consent::GuardToken guard) {
  desktop_api::DesktopApiClient& client = services.client;
  // These gates repeat those of prepare_inference_proposal, so this function, which can be called
  // directly with a guard, does not depend on its caller having run them.
  TRY(binding::validate_binding_identity(reference));
  TRY(ownership::check_local_request_ticket(ticket));
  TRY(context_consent::check_diagnostic_selection(selection));
  const session::Binding authority = TRY(client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  ownership::LocalRequestOwner& owner = *services.owners.local_request_owner;
  // Supplies the destination and the sources used further down. The later rechecks discard the
  // tickets they get, so both values stay those of this first reading.
  const ownership::CompletedDiagnosisTicket completed =
      TRY(ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
  const auto registered = [&]() -> Result<void> {
    return context_proposal_ipc::recheck_proposal_requester(
        client, services.application_identifier, services.load_identity, reference, authority);
  };
  // Only success counts here: the selected provider is dropped, and the completed ticket's
  // destination is what gets looked up on each call.
  const auto destination = [&]() -> Result<void> {
    TRY(terminal_provider::select_registry_provider(client, reference.origin, scope_of(reference),
                                                    completed.destination));
    return {};
  };
  const auto consumed = [&]() -> Result<void> {
    return context_proposal_ipc::check_consumed_consent(
        client, *services.owners.local_request_owner, reference, authority, ticket);
  };
  const auto still_completed = [&]() -> Result<void> {
    TRY(ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
    return {};
  };

  TRY(registered());
  // Has to precede the dereferences of data_directory, both just below and in the delivery input.
  if (!services.data_directory) return fail("Context app data unavailable.");
  const review_tasks::ScopeStoreAccess access{std::string(services.application_identifier),
                                              *services.data_directory, services.keys};
  SecretBytes key =
      TRY(completed_result_tasks::read_completed_result_key(owner, access, authority, ticket));
  terminal_identity::AppIdentity identity = TRY(terminal_identity::fetch_app_identity(
      services.identity, reference.origin, scope_of(reference), false));
  // The identity was looked up by origin and scope, not by the authority, so its owner must be
  // compared before its device key is used.
  if (identity.owner_id != authority.owner_id) return fail(std::string(kAccountChanged));
  // Reading the key and the identity takes time, so the binding is checked again before the first
  // metadata request goes out.
  TRY(registered());
  TRY(destination());
  TRY(consumed());
  const std::string prefix = TRY(
      records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id));
  TRY(check_enrolled_device_key(client, reference, prefix, authority, identity));
  // Asked again after the registry, consent and device checks, so that a diagnosis no longer
  // current stops the work before the reference documents are fetched.
  TRY(still_completed());
  ProposalReferenceDocuments references;
  references.session_target =
      TRY(fetch_owned_session_target(client, reference, prefix, authority, identity.owner_id));
  references.policies = TRY(desktop_api::terminal_metadata_request(
      client, reference.origin, prefix + "/policies", std::nullopt, std::nullopt));
  context::GraphItemMap graph =
      TRY(gather_proposal_graph_projections(client, authority, completed.request.sources));
  TRY(still_completed());
  std::string executable = TRY(review_tasks::diagnostic_executable_worker(services.adapter));
  // The last round, placed after the fetches and the executable digest so that little time is left
  // between these checks and the delivery.
  TRY(registered());
  TRY(destination());
  TRY(consumed());

  // The values follow the declaration order of ProposalDeliveryInput and must be reordered along
  // with it. Moving the guard in keeps it held until input is destroyed, which is after the worker
  // has returned.
  ProposalDeliveryInput input{authority,
                              ticket,
                              std::move(guard),
                              *services.data_directory,
                              std::move(key),
                              std::move(graph),
                              selection,
                              std::move(references),
                              std::move(executable),
                              std::move(identity.device_key)};
  ownership::ProposalDelivery proposal;
  proposal.selection = input.selection;
  proposal.references = std::move(input.references);
  proposal.executable_digest = std::move(input.executable_digest);
  // Points at the key inside input, since identity.device_key has been moved from by now. Input
  // must therefore outlive the worker call below.
  proposal.signing_key = &input.device_key;
  proposal.clock = &services.clock;
  proposal.random = &services.random;
  return completed_result_tasks::diagnosis_proposal_source_worker(
      owner, input.data_directory, input.authority, input.ticket, std::move(input.key), input.graph,
      proposal);
}

Result<Json> prepare_inference_proposal(const ProposalServices& services,
                                        const session::SessionReference& reference,
                                        const ReviewTicket& ticket,
                                        const ipc::HumanSelection& selection) {
  desktop_api::DesktopApiClient& client = services.client;
  TRY(binding::validate_binding_identity(reference));
  TRY(ownership::check_local_request_ticket(ticket));
  TRY(context_consent::check_diagnostic_selection(selection));
  const session::Binding authority = TRY(client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  TRY(ownership::check_completed_diagnosis_ticket(*services.owners.local_request_owner, authority,
                                                  ticket));
  // Taken last, so a bad ticket, a bad selection or a diagnosis that is not current is refused
  // without occupying the guard.
  context_consent::GuardToken guard =
      TRY(context_consent::begin_diagnostic_preparation(services.owners.live_guard_flags));
  // Ownership of the guard passes to the preparation, so it is held there through all the slow
  // steps, not merely during the gates above.
  return prepare_diagnosis_proposal(services, reference, ticket, selection, std::move(guard));
}

}  // namespace tessaline::terminal::diagnosis_proposal
