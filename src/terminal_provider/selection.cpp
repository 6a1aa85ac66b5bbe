/*
 * Resolves a provider choice by fetching the workspace registry, validating it and cutting it down
 * to one profile with one model. A saved choice takes the same path and must equal the fresh
 * result before it is handed back. The provider command step builds on that fetch, adds the user
 * and membership requests, and encloses them all between two reads of the client's account
 * generation. The first failure ends the sequence, so later requests are not sent.
 */
#include "src/terminal_provider/selection.h"

#include <utility>

#include "src/desktop_api/metadata.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/session/binding.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_provider/records/registry.h"

namespace tessaline::terminal_provider {
namespace {

constexpr char kPermissionChanged[] =
    "Provider account or workspace permission changed. Refresh and retry.";

Result<std::string> api_prefix(const policy::Scope& scope) {
  return records::validate_terminal_scope(scope.tenant_id, scope.workspace_id);
}

Result<void> check_membership(desktop_api::DesktopApiClient& client, std::string_view origin,
                              const policy::Scope& scope, bool require_role) {
  const std::string prefix = TRY(api_prefix(scope));
  const Json answer = TRY(
      desktop_api::terminal_metadata_request(client, origin, prefix, std::nullopt, std::nullopt));
  const Json& workspace = terminal_identity::reply_member(answer, "workspace");
  // The scope match comes first, so a role counts only in a record that names the requested
  // workspace. Both failures share one sentence and the caller cannot tell them apart.
  if (!terminal::binding::record_matches_scope(scope, workspace) ||
      (require_role && !terminal::binding::has_requester_role(workspace)))
    return fail(kPermissionChanged);
  return {};
}

}  // namespace

Result<SelectedProfile> fetch_provider_registry(desktop_api::DesktopApiClient& client,
                                                std::string_view origin, const policy::Scope& scope,
                                                std::string_view provider_id,
                                                std::string_view model_id,
                                                std::string_view capability) {
  const std::string route = TRY(api_prefix(scope)) + "/providers";
  const Json answer = TRY(desktop_api::terminal_metadata_request_limited(client, origin, route,
                                                                         kRegistryResponseLimit));
  Result<Registry> registry = read_registry(answer);
  // The reader's own error is dropped for a fixed sentence.
  if (!registry) return fail("Invalid provider registry.");
  const ProfileMatch match =
      TRY(check_profile_capability(*registry, provider_id, model_id, capability));
  // `match` points into `registry`, so the model is copied out here. The copied profile still
  // lists all its models until the assignment below replaces them: a profile with three models
  // leaves with one, and `models.front()` is then the selected one.
  Model model = *match.model;
  SelectedProfile selection{*match.profile, registry->generation, std::string(capability)};
  selection.profile.models = {std::move(model)};
  return selection;
}

Result<SelectedProfile> select_registry_provider(desktop_api::DesktopApiClient& client,
                                                 std::string_view origin,
                                                 const policy::Scope& scope,
                                                 const SelectedProfile& saved) {
  // Passing this check means the selection has exactly one model, which the `models.front()` below
  // relies on.
  if (!is_selected_profile_usable(saved)) return fail("Saved provider selection invalid.");
  SelectedProfile fresh =
      TRY(fetch_provider_registry(client, origin, scope, saved.profile.provider_id,
                                  saved.profile.models.front().model_id, saved.capability));
  // The generation counts as well: a selection saved at 7 fails against a registry at 8 even when
  // the profile is identical.
  if (selected_profile_differs(fresh, saved))
    return fail("AI destination changed. Save a new local review.");
  return fresh;
}

Result<ProviderCommandContext> prepare_provider_command(desktop_api::DesktopApiClient& client,
                                                        std::string_view origin,
                                                        const policy::Scope& scope,
                                                        const ProviderCommandRequest& request) {
  // Read before the first request, so that an account switch during any of them shows in the
  // comparison at the end.
  const std::uint64_t account = client.account_generation();
  SelectedProfile selection = TRY(fetch_provider_registry(
      client, origin, scope, request.provider_id, request.model_id, request.capability));
  ProviderCommandContext context;
  context.kind = std::move(selection.profile.kind);
  context.endpoint = std::move(selection.profile.endpoint);
  context.label = std::move(selection.profile.label);
  context.upstream = std::move(selection.profile.models.front().upstream);
  context.registry_generation = selection.registry_generation;
  context.account_generation = account;
  context.user_id = TRY(terminal_identity::fetch_signed_in_user_id(client, origin));
  TRY(check_membership(client, origin, scope, request.require_role));
  // This has to follow the last request. The context keeps the early value, so a caller's later
  // comparison covers this step too.
  if (client.account_generation() != account) return fail(kPermissionChanged);
  return context;
}

}  // namespace tessaline::terminal_provider
