#include "src/terminal/context_actions/context_result_ipc.h"

#include <string>

#include "src/terminal/context/graph_context.h"
#include "src/terminal/context_actions/completed_result_tasks.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_result_ipc {

Result<void> check_completed_diagnosis_requester_access(
    desktop_api::DesktopApiClient& client, std::string_view application_identifier,
    const binding::DeviceIdentityLoader& load_identity, const session::SessionReference& reference,
    const session::Binding& requester) {
  const binding::CheckedBinding fresh = TRY(binding::check_session_device_binding(
      client, application_identifier, load_identity, reference, false));
  if (!session::same_binding(fresh.binding, requester) || !fresh.requester_access) {
    return fail(std::string(kCompletedRequesterChanged));
  }
  return {};
}

Result<Json> read_inference_result(const ResultReadServices& services,
                                   const session::SessionReference& reference,
                                   const context_request_ownership::ReviewTicket& ticket) {
  namespace ownership = context_request_ownership;
  desktop_api::DesktopApiClient& client = services.client;
  TRY(binding::validate_binding_identity(reference));
  TRY(ownership::check_local_request_ticket(ticket));
  const session::Binding authority = TRY(client.check_offline_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  ownership::LocalRequestOwner& owner = *services.owners.local_request_owner;
  const ownership::CompletedDiagnosisTicket completed =
      TRY(ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
  const context_consent::GuardToken guard =
      TRY(context_consent::begin_completed_response_read(services.owners.live_guard_flags));
  const auto recheck = [&]() -> Result<void> {
    return check_completed_diagnosis_requester_access(client, services.application_identifier,
                                                      services.load_identity, reference, authority);
  };
  TRY(recheck());
  if (!services.data_directory) return fail("Context app data unavailable.");
  const review_tasks::ScopeStoreAccess access{std::string(services.application_identifier),
                                              *services.data_directory, services.keys};
  SecretBytes key =
      TRY(completed_result_tasks::read_completed_result_key(owner, access, authority, ticket));
  TRY(recheck());
  TRY(terminal_provider::select_registry_provider(client, reference.origin, reference.scope,
                                                  completed.destination));
  TRY(ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
  const context::GraphItemMap graph =
      TRY(graph_context::fetch_graph_context(completed.request.sources, authority, client));
  TRY(recheck());
  TRY(terminal_provider::select_registry_provider(client, reference.origin, reference.scope,
                                                  completed.destination));
  TRY(ownership::check_completed_diagnosis_ticket(owner, authority, ticket));
  return completed_result_tasks::read_completed_result_sources(
      owner, *services.data_directory, authority, ticket, std::move(key), graph);
}

}  // namespace tessaline::terminal::context_result_ipc
