/*
 * Runs one saved-connections request as a single chain of checks in which the first failure ends
 * the request with its message. The coroutine at the end only moves the arguments to the blocking
 * pool; the body there does the work in order. A save also passes a peer check, for Tailscale
 * routes, and the user's dialog, while list and remove go straight to the second round of checks.
 * The account and workspace reply read at the start are kept and compared with fresh ones, and
 * only then is the store opened.
 */
#include "src/terminal/session/remote_command.h"

#include <memory>
#include <utility>

#include "common/json_equality.h"
#include "platform/shell/args.h"
#include "platform/shell/runtime.h"
#include "src/blocking_task.h"
#include "src/desktop_api.h"
#include "src/desktop_api/metadata.h"
#include "src/desktop_api/service_connections.h"
#include "src/records/workspace_scope.h"
#include "src/secure_network.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/binding.h"

namespace tessaline::terminal::remote {
namespace {

constexpr std::string_view kCommand = "terminal_remote_profiles";

}  // namespace

std::string approval_message(const Profile& profile) {
  return "Save " + profile.label + "?\n\n" + describe_remote_connection(profile) + " · " +
         describe_remote_transport(profile) +
         "\n\nThe Connect button will start an interactive remote shell using this route. IAM "
         "and remote SSH credentials still control access. SSH requires trusted host keys; agent "
         "forwarding is disabled. No commands will be sent automatically.";
}

Result<void> tailscale_check_worker(const std::string& host, const std::string& tailnet,
                                    const std::string& peer_id) {
  // The callee takes the host last, unlike this function. All three are strings, so a swapped pair
  // would still compile.
  return secure_network::require_tailscale_peer(tailnet, peer_id, host);
}

std::optional<bool> connection_review_worker(const shell::AppHandle& app,
                                             const std::string& message) {
  shell::MessageDialog dialog;
  dialog.title = "Approve remote connection";
  dialog.text = message;
  dialog.kind = shell::MessageDialog::Kind::kInfo;
  return app.dialogs().try_message(dialog);
}

Result<Json> manage_remote_profiles_now(const shell::AppHandle& app,
                                        const std::optional<shell::Window>& window,
                                        const RemoteProfilesArgs& args,
                                        platform::CredentialStore* credentials) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const std::string& origin = args.origin;
  const std::string& operation = args.operation;
  const policy::Scope& scope = args.scope;
  const std::optional<Profile>& profile = args.profile;

  // Later steps rely on this closed set: whatever is not "list" is treated as a change that needs
  // the requester role.
  if (operation != "list" && operation != "save" && operation != "remove")
    return fail("Unsupported connection operation.");

  // The account and the workspace as the hosted API sees them now.
  const service_connections::SignedInAccount account =
      TRY(service_connections::require_signed_in_account(window, client, origin));
  const std::string path =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json first =
      TRY(desktop_api::terminal_metadata_request(client, origin, path, std::nullopt, std::nullopt));
  if (!binding::workspace_names_scope(first, scope)) return fail("Workspace unavailable.");
  if (operation != "list" && !binding::has_requester_role(first["workspace"]))
    return fail("Workspace is read-only.");
  // Applies to any operation that carries a profile, so a list or remove with an invalid one is
  // refused too. Reading the arguments checked JSON types only.
  if (profile) TRY(validate_remote_connection_input(*profile));

  if (operation == "save") {
    if (!profile) return fail("Connection details missing.");
    // Done before the dialog, so the user is not asked to approve a route whose peer fails the
    // check.
    if (profile->transport == "tailscale") {
      TRY(run_task("Tailscale check unavailable.", [&] {
        return tailscale_check_worker(profile->host, profile->tailnet, profile->peer_id);
      }));
    }
    const std::string message = approval_message(*profile);
    const Result<std::optional<bool>> approved = run_task(
        "Connection review unavailable.",
        [&]() -> Result<std::optional<bool>> { return connection_review_worker(app, message); });
    // Two layers are unwrapped here: a failed task and an empty answer both mean that no review
    // took place. `*approved` is still an optional, so the user's own yes or no is `**approved`,
    // tested next.
    if (!approved || !*approved) return fail("Connection review unavailable.");
    if (!**approved) return fail("Connection setup cancelled.");
  }

  // Everything again: the dialog may have stayed open for any time.
  const service_connections::SignedInAccount again =
      TRY(service_connections::require_signed_in_account(window, client, origin));
  // The id alone is not enough: the same account with generation 4 before the dialog and 5 after
  // it is refused.
  if (again.account_id != account.account_id ||
      again.account_generation != account.account_generation) {
    return fail("Account changed.");
  }
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json second =
      TRY(desktop_api::terminal_metadata_request(client, origin, path, std::nullopt, std::nullopt));
  // The whole replies are compared, so a role that changed meanwhile is caught without testing it
  // again. The generation is read once more because the account may change while the second
  // request runs.
  if (!json_equal(first, second) || client.account_generation() != account.account_generation) {
    return fail("Workspace changed. Retry.");
  }

  const StoreEntry entry =
      TRY(open_remote_connection_store(credentials, app.context().identifier, origin,
                                       account.account_id, scope.tenant_id, scope.workspace_id));
  // The live counter is handed over together with the generation checked above, so the store step
  // has both the current value and the expected one.
  const auto account_cell = client.account_counter();
  const std::vector<Profile> list = TRY(run_task("Connection store worker failed.", [&] {
    return update_remote_connections(entry, operation, profile, args.id, *account_cell,
                                     account.account_generation);
  }));
  return write_remote_profiles_reply(list);
}

asio::awaitable<Result<Json>> manage_remote_profiles(command_call::CommandContext& call,
                                                     RemoteProfilesArgs args,
                                                     platform::CredentialStore* credentials) {
  // The closure owns the arguments and its copies of the app and window, since it runs on another
  // thread while the coroutine is suspended. `credentials` stays a plain pointer, so the store
  // must outlive the task.
  auto body = [app = call.app, window = call.window, args = std::move(args), credentials] {
    return manage_remote_profiles_now(app, window, args, credentials);
  };
  co_return co_await on_blocking_pool(call.app.runtime(), kCommand, std::move(body));
}

}  // namespace tessaline::terminal::remote
