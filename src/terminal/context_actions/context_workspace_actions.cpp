/*
 * Carries out one workspace action as a sequence of blocking steps in which the first failure
 * becomes the answer. The verified binding comes first and feeds the rest: source loading, the
 * graph fetch and the request record handed to the store worker. An AI destination is resolved
 * before store access is asked for. An import leaves this sequence early for its own path of
 * claim, dialog and second verification.
 */
#include "src/terminal/context_actions/context_workspace_actions.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/blocking_task.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context_actions/context_store_actions.h"
#include "src/terminal/context_actions/saved_context_tasks.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/registry.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_workspace_actions {

namespace {

namespace action = ipc::context_action;
using context_arms::ContextArmServices;
using saved_context_tasks::kContextWorkerFailed;

Result<binding::RecordingAuthority> verify(const ContextArmServices& services,
                                           const session::SessionReference& reference) {
  return binding::verify_recording_authority(services.client, services.application_identifier,
                                             services.load_identity, reference);
}

// The chosen destination from the registry as it is now, accepted only at
// the generation the person chose from, usable, and for the account the
// binding was verified under.
Result<context::SelectedProfile> resolve_destination(const ContextArmServices& services,
                                                     const session::SessionReference& reference,
                                                     const binding::RecordingAuthority& authority,
                                                     const ipc::PreparationRequest& request) {
  // Refused before the fetch: a remembered authority says nothing about the registry as it stands
  // now.
  if (authority.offline) return fail(std::string(kOfflineDestination));
  context::SelectedProfile selected = TRY(terminal_provider::fetch_provider_registry(
      services.client, reference.origin, reference.scope, request.provider_id, request.model_id,
      request.capability));
  // A choice made at registry generation 7 is refused once the registry reports 8, even if the
  // same provider and model are still listed. The client's account generation is read after the
  // fetch, so an account switch during that request is caught too.
  if (selected.registry_generation != request.registry_generation ||
      !terminal_provider::is_selected_profile_usable(selected) ||
      services.client.account_generation() != authority.binding.account_generation)
    return fail(std::string(kRegistryOrAccountChanged));
  return selected;
}

// The saved context an action reads its sources from, and the one item it
// cites; nothing for the actions that read none or bring their own.
struct SavedSources {
  // A view, not a copy: it points into the action given to saved_sources_of, which must outlive
  // this record.
  std::string_view context_id;
  // Set only for a citation. Being optional, it keeps item 0 distinct from no chosen item.
  std::optional<std::size_t> item_index;
};
std::optional<SavedSources> saved_sources_of(const ipc::ContextAction& act) {
  if (const auto* load = std::get_if<action::Load>(&act)) return SavedSources{load->context_id, {}};
  if (const auto* recheck = std::get_if<action::Recheck>(&act))
    return SavedSources{recheck->context_id, {}};
  if (const auto* prepare = std::get_if<action::PrepareInference>(&act))
    return SavedSources{prepare->request.context_id, {}};
  if (const auto* cited = std::get_if<action::ResolveCitation>(&act))
    return SavedSources{cited->context_id, static_cast<std::size_t>(cited->item_index)};
  return std::nullopt;
}

// A compile request carries its own sources, and the actions known to saved_sources_of load theirs
// from a saved context. The others get an empty list, which counts as success, so the caller still
// goes on to the graph step.
Result<std::vector<context::ContextSource>> gather_sources(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    const ipc::ContextAction& act) {
  if (const auto* compile = std::get_if<action::Compile>(&act)) return compile->request.sources;
  const std::optional<SavedSources> saved = saved_sources_of(act);
  if (!saved) return std::vector<context::ContextSource>{};
  return run_task(kContextWorkerFailed, [&] {
    return saved_context_tasks::load_saved_context_sources(access, caller, saved->context_id,
                                                           saved->item_index);
  });
}

// The chooser is held from before the dialog until the answer: a second
// import meanwhile is refused without a dialog. The document is pinned by
// the dialog's task; the binding is verified again after it, and a change
// of account or session refuses the answer.
Result<Json> import_document(const ContextArmServices& services,
                             const session::SessionReference& reference,
                             const binding::RecordingAuthority& first,
                             const action::ImportDocument& import) {
  // Has to stay a named local, so that the claim lasts past the second verification until the
  // function returns. A temporary would end with this statement.
  const context::ContextFileChooserClaim chooser = TRY(context::claim_context_file_chooser());
  const review_tasks::ScopeStoreAccess access = TRY(context_arms::scope_store_access(services));
  if (services.dialogs == nullptr)
    return fail(std::string(saved_context_tasks::kFileChooserFailed));
  const std::optional<context::DocumentEntry> imported =
      TRY(run_task(saved_context_tasks::kFileChooserFailed, [&] {
        return saved_context_tasks::pick_and_import_document(
            *services.dialogs, access, first.binding, services.client.account_counter(),
            import.document_kind);
      }));
  // Comes before the cancelled answer, so after a dismissed dialog a changed account or session is
  // still reported instead of a plain cancellation.
  const binding::RecordingAuthority second = TRY(verify(services, reference));
  if (session::verified_authority_differs(first.binding, second.binding))
    return fail(std::string(kImportAccountChanged));
  if (!imported) {
    Json cancelled = Json::object();
    cancelled["status"] = "cancelled";
    return cancelled;
  }
  // One fallback is enough to mark the answer: online at first and offline after the dialog gives
  // false || true, so local_offline is true.
  return context_store_actions::imported_document_answer(second.binding, *imported,
                                                         first.offline || second.offline);
}

}  // namespace

Result<Json> run_workspace_action(const ContextArmServices& services,
                                  const session::SessionReference& reference,
                                  const ipc::ContextAction& action) {
  const binding::RecordingAuthority authority = TRY(verify(services, reference));
  std::optional<context::SelectedProfile> destination;
  // The parameter named action does not hide the namespace alias here, because lookup of a name
  // before :: ignores variables.
  if (const auto* prepare = std::get_if<action::PrepareInference>(&action))
    destination = TRY(resolve_destination(services, reference, authority, prepare->request));
  if (const auto* import = std::get_if<action::ImportDocument>(&action))
    return import_document(services, reference, authority, *import);

  const review_tasks::ScopeStoreAccess access = TRY(context_arms::scope_store_access(services));
  const std::vector<context::ContextSource> sources =
      TRY(gather_sources(access, authority.binding, action));
  context::GraphItemMap graph_items =
      TRY(graph_context::fetch_graph_context(sources, authority.binding, services.client));

  // may_create_key keeps its default of false, and selected_document stays empty because an import
  // has already returned above.
  context_store_actions::ContextStoreRequest request;
  request.binding = authority.binding;
  // Taken from the verification, not read afresh. If the binding was verified at generation 4 and
  // the account moves to 5 during the graph fetch, the record still says 4 while the shared
  // counter says 5, so the worker can tell that they differ.
  request.account_generation = authority.binding.account_generation;
  request.account = services.client.account_counter();
  request.data_directory = access.data_directory;
  request.application_identifier = services.application_identifier;
  request.keys = services.keys;
  request.local_offline = authority.offline;
  request.action = action;
  request.destination = std::move(destination);
  request.graph_items = std::move(graph_items);
  return run_task(kContextWorkerFailed,
                  [&] { return context_store_actions::run_context_store_action(request); });
}

}  // namespace tessaline::terminal::context_workspace_actions
