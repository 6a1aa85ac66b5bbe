/*
 * Runs the blocking steps that follow a completed diagnosis: opening the key of the caller's
 * scope, then either reading the diagnosis with its sources or delivering its proposal. The key is
 * opened by one task and handed by value to the next, which lends it to the diagnosis service
 * together with the store paths and graph items.
 */
#include "src/terminal/context_actions/completed_result_tasks.h"

#include <string>
#include <utility>

#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::terminal::completed_result_tasks {
namespace {

namespace ownership = context_request_ownership;

// Both the key lookup and the directory digest go through this one function, so a change to its
// fields moves both together.
capture_store::RecordingKeyScope key_scope(const session::Binding& caller) {
  return {caller.origin, caller.owner_id, caller.tenant_id, caller.workspace_id};
}

// The three stores share one digest as directory name under different parents. A digest that fails
// stops the call before any path is built.
Result<context::ContextStores> scope_stores(const std::filesystem::path& data,
                                            const session::Binding& caller) {
  const std::string digest = TRY(capture_store::digest_recording_key_scope(key_scope(caller)));
  return context::ContextStores{data / capture_store::kRecordingsDirName / digest,
                                data / capture_store::kDocumentsDirName / digest,
                                data / capture_store::kContextsDirName / digest};
}

}  // namespace

Result<SecretBytes> read_completed_result_key(ownership::LocalRequestOwner& owner,
                                              const review_tasks::ScopeStoreAccess& access,
                                              const session::Binding& caller,
                                              const ownership::ReviewTicket& ticket) {
  // The ticket is checked before the key store is touched, so a stale ticket opens no key.
  TRY(ownership::check_completed_diagnosis_ticket(owner, caller, ticket));
  if (access.keys == nullptr) return fail("Recording key unavailable.");
  return access.keys->open(access.application_identifier, key_scope(caller),
                           access.data_directory / capture_store::kKeysDirName, false);
}

Result<Json> read_completed_result_sources(ownership::LocalRequestOwner& owner,
                                           const std::filesystem::path& data_directory,
                                           const session::Binding& caller,
                                           const ownership::ReviewTicket& ticket, SecretBytes key,
                                           const context::GraphItemMap& graph_items) {
  // Checked again because the key was opened in an earlier task and the ticket may have lapsed
  // since.
  TRY(ownership::check_completed_diagnosis_ticket(owner, caller, ticket));
  const context::ContextStores stores = TRY(scope_stores(data_directory, caller));
  // The span and the graph pointer only borrow; `key` and `graph_items` must outlive this call.
  return ownership::read_completed_diagnosis_response(
      owner, caller, ticket, {stores, std::span<const std::uint8_t>(key), &graph_items});
}

Result<Json> diagnosis_proposal_source_worker(
    ownership::LocalRequestOwner& owner, const std::filesystem::path& data_directory,
    const session::Binding& caller, const ownership::ReviewTicket& ticket, SecretBytes key,
    const context::GraphItemMap& graph_items, const ownership::ProposalDelivery& proposal) {
  // Only the paths are prepared here; the ticket goes on to `deliver_completed_diagnosis` together
  // with the proposal.
  const context::ContextStores stores = TRY(scope_stores(data_directory, caller));
  return ownership::deliver_completed_diagnosis(
      owner, caller, ticket, {stores, std::span<const std::uint8_t>(key), &graph_items}, proposal);
}

}  // namespace tessaline::terminal::completed_result_tasks
