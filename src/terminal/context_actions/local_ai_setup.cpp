/*
 * Checks that the caller may set up local AI for a session, then reads, and on request creates,
 * the registry profile and the local target behind the setup answer. The binding returned by
 * verify_local_setup_owner supplies the ids for the target routes and is the baseline for every
 * later owner check. With prepare set, a registry update and a target claim are posted where they
 * are missing. The target is then read twice around a profile lookup and a repeated owner check,
 * and an answer is built only if both snapshots are equal. The first failing step ends the setup,
 * and nothing here takes back a post already made.
 */
#include "src/terminal/context_actions/local_ai_setup.h"

#include <optional>
#include <string>
#include <utility>

#include "src/desktop_api/metadata.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"
#include "src/terminal/diagnosis/preflight.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/diagnosis/target_snapshots.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"
#include "src/terminal/session/session.h"
#include "src/terminal_provider/records/local_profile.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::local_ai_setup {

namespace {

using context_arms::ContextArmServices;
using context_provider_policy::BoundLocalTargetSnapshot;

// The prefix is the result of validating both ids, so no route below is built from a tenant or
// workspace id that validation refused.
Result<std::string> api_prefix(const session::SessionReference& reference) {
  return records::validate_terminal_scope(reference.scope.tenant_id, reference.scope.workspace_id);
}

// The caller's role as the workspace record names it now.
Result<void> require_workspace_owner(const ContextArmServices& services,
                                     const session::SessionReference& reference,
                                     bool requester_access) {
  const std::string prefix = TRY(api_prefix(reference));
  const Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      services.client, reference.origin, prefix, kSetupAnswerLimit));
  // The tests run left to right and stop at the first false, so role is indexed only once its
  // parents are known to be objects that hold it. An answer of any other shape counts as not being
  // the owner.
  const bool owner = answer.is_object() && answer.contains("workspace") &&
                     answer["workspace"].is_object() && answer["workspace"].contains("role") &&
                     answer["workspace"]["role"] == "owner";
  // Both conditions must hold: a role of "owner" does not help when the binding check reported no
  // requester access. Either one missing gives the same sentence.
  if (!requester_access || !owner) return fail(std::string(kOwnerOnly));
  return {};
}

// The owner verified again must be the owner the setup began with.
Result<void> require_same_owner(const ContextArmServices& services,
                                const session::SessionReference& reference,
                                std::string_view attachment_id, const session::Binding& first) {
  // The whole verification runs again, not just the role test. If it fails, its own sentence
  // passes through; kSetupOwnerChanged is kept for a verification that succeeds but yields a
  // different authority.
  const session::Binding again = TRY(verify_local_setup_owner(services, reference, attachment_id));
  if (session::verified_authority_differs(first, again))
    return fail(std::string(kSetupOwnerChanged));
  return {};
}

// Provider, model and capability are constants, so no input of the setup action can steer the
// choice to another profile.
Result<terminal_provider::SelectedProfile> select_fixed_local_profile(
    const ContextArmServices& services, const session::SessionReference& reference) {
  return terminal_provider::fetch_provider_registry(
      services.client, reference.origin, reference.scope, terminal_provider::kLocalProviderId,
      terminal_provider::kLocalModelId, terminal_provider::kLocalCapability);
}

// The dedicated profile is in the registry exactly as reviewed: sent back
// with it when it was missing, never edited when it differs.
Result<void> prepare_registry(const ContextArmServices& services,
                              const session::SessionReference& reference,
                              const std::string& prefix) {
  const std::string route = prefix + "/providers";
  const Json registry = TRY(desktop_api::terminal_metadata_request_limited(
      services.client, reference.origin, route, kSetupAnswerLimit));
  // An error ends the setup, an empty optional means there is nothing to post, and a value is the
  // body sent to the same route the registry was read from.
  const std::optional<Json> update =
      TRY(terminal_provider::update_local_provider_registry(registry));
  if (update)
    TRY(desktop_api::terminal_metadata_request(services.client, reference.origin, route, *update,
                                               std::nullopt));
  // Selected again through the client instead of taken from the registry value above, which dates
  // from before the post.
  const terminal_provider::SelectedProfile selected =
      TRY(select_fixed_local_profile(services, reference));
  // Compared whole with the profile this program builds, and also when nothing was posted, so an
  // entry that differs in a single field still ends the setup.
  if (selected.profile != terminal_provider::build_fixed_local_profile())
    return fail(std::string(kLocalProfileChanged));
  return {};
}

// With prefix P, session s1 and device d1 this gives P/sessions/s1/local-target/d1. The claim
// posts to the same path without the last part and names the device in its body.
std::string local_target_route(const std::string& prefix, const session::Binding& authority) {
  return prefix + "/sessions/" + authority.session_id + "/local-target/" + authority.device_id;
}

Result<Json> read_local_target(const ContextArmServices& services,
                               const session::SessionReference& reference,
                               const std::string& prefix, const session::Binding& authority) {
  return desktop_api::terminal_metadata_request_limited(
      services.client, reference.origin, local_target_route(prefix, authority), kSetupAnswerLimit);
}

Result<Json> claim_local_target(const ContextArmServices& services,
                                const session::SessionReference& reference,
                                const std::string& prefix, const session::Binding& authority) {
  Json claim = Json::object();
  claim["schema_version"] = 2;
  claim["device_id"] = authority.device_id;
  // The claim names no binding that it replaces. That fits its one caller, which claims only after
  // the target has read as unbound.
  claim["previous_binding_id"] = nullptr;
  return desktop_api::terminal_metadata_request(
      services.client, reference.origin,
      prefix + "/sessions/" + authority.session_id + "/local-target", claim, std::nullopt);
}

// A missing status or an answer that is not an object is false here, so it triggers no claim and
// goes on to the snapshot reader as it is.
bool is_unbound(const Json& target) {
  return target.is_object() && target.contains("status") && target["status"] == "unbound";
}

Json setup_answer(const BoundLocalTargetSnapshot& snapshot,
                  const terminal_provider::SelectedProfile& profile) {
  Json answer = Json::object();
  answer["local_binding"] = context_provider_policy::serialize_target_snapshot(snapshot.record);
  answer["profile"] = records::write_json(profile);
  // These three are fixed values, whatever the earlier steps found. A finished setup must not be
  // read as a running runtime or an authorized request.
  answer["runtime_ready"] = false;
  answer["policy_state"] = "not_checked";
  answer["request_authorized"] = false;
  return answer;
}

}  // namespace

Result<session::Binding> verify_local_setup_owner(const ContextArmServices& services,
                                                  const session::SessionReference& reference,
                                                  std::string_view attachment_id) {
  binding::CheckedBinding checked = TRY(binding::check_session_device_binding(
      services.client, services.application_identifier, services.load_identity, reference, false));
  TRY(terminal_provider::require_local_ai_validation(services.local_ai_validation));
  TRY(require_workspace_owner(services, reference, checked.requester_access));
  const session::Binding& authority = checked.binding;
  // Every session of the host is a shell this program started on this
  // machine: a found session is an app-owned local shell.
  {
    const session::SessionHandle session =
        TRY(session::lookup_owned_session(services.host, authority, authority.account_generation));
    TRY(session::require_running_native_shell(*session, attachment_id));
  }
  // Compared last because the requests above take time: if the counter moved from 7 to 8
  // meanwhile, a binding verified under 7 is refused.
  if (services.client.account_generation() != authority.account_generation)
    return fail(std::string(kSetupAccountChanged));
  // A member is not moved implicitly on return, so the move is written out. The authority
  // reference names the same object and must not be read afterwards.
  return std::move(checked.binding);
}

Result<Json> run_local_ai_setup(const ContextArmServices& services,
                                const session::SessionReference& reference,
                                std::string_view attachment_id, bool prepare) {
  const session::Binding authority =
      TRY(verify_local_setup_owner(services, reference, attachment_id));
  const std::string prefix = TRY(api_prefix(reference));
  // The registry comes before the target, so a claim is reached only after the dedicated profile
  // has been confirmed.
  if (prepare) TRY(prepare_registry(services, reference, prefix));

  Json target = TRY(read_local_target(services, reference, prefix, authority));
  if (prepare && is_unbound(target)) {
    // The registry steps and the target read lie between the first verification and this point, so
    // the owner is confirmed once more right before the claim changes anything.
    TRY(require_same_owner(services, reference, attachment_id, authority));
    // The claim's answer replaces the unbound one, and the first snapshot is read from it without
    // another request.
    target = TRY(claim_local_target(services, reference, prefix, authority));
  }
  const BoundLocalTargetSnapshot first = TRY(context_provider_policy::read_local_target_snapshot(
      services.host, authority, attachment_id, std::move(target)));
  const terminal_provider::SelectedProfile profile =
      TRY(select_fixed_local_profile(services, reference));

  TRY(require_same_owner(services, reference, attachment_id, authority));
  // This target comes from a new request, never from the value used for the first snapshot;
  // otherwise the comparison below could not notice a change.
  const BoundLocalTargetSnapshot second = TRY(context_provider_policy::read_local_target_snapshot(
      services.host, authority, attachment_id,
      TRY(read_local_target(services, reference, prefix, authority))));
  if (!context_provider_policy::target_snapshots_equal(first, second))
    return fail(std::string(kLocalBindingChanged));
  // The policy recheck and the answer both use the second snapshot, the newer of the two equal
  // reads.
  TRY(context_provider_policy::recheck_original_request_policy(second, authority));
  return setup_answer(second, profile);
}

}  // namespace tessaline::terminal::local_ai_setup
