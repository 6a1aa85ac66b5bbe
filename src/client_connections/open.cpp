/*
 * Turns a client and an action into a fixed argument list, finds the client's executable and hands
 * both to a `ClientLauncher`. `desktop_client_open` does this on the blocking pool after the
 * account check, and `open_client` is the part that needs no window or account. The first step
 * that fails ends the call with its own sentence, so the launcher sees only accepted arguments.
 */
#include "src/client_connections/open.h"

#include <utility>

#include "platform/shell/runtime.h"
#include "src/desktop_api.h"
#include "src/desktop_api/service_connections.h"

namespace tessaline::client_connections {
namespace {

// Both answers are failures; the path only selects the sentence, and the client and arguments go
// unread.
class UnavailableLauncher final : public ClientLauncher {
 public:
  Result<Json> launch(Client, const std::optional<std::filesystem::path>& executable,
                      const std::vector<std::string>&) const override {
    if (executable) return fail("Client sign-in launch is currently supported on macOS.");
    return fail("Install the official client first, then refresh connections.");
  }
};

}  // namespace

Result<std::vector<std::string>> client_action_arguments(Client client, std::string_view action) {
  using List = std::vector<std::string>;
  // Unset means unsupported, while an engaged empty list means the client is started bare:
  // `launch` for claude succeeds with no arguments, `launch` for grok fails.
  std::optional<List> list;
  const bool login = action == "login";
  const bool launch = action == "launch";
  switch (client) {
    case Client::claude:
      if (login) list = List{"auth", "login"};
      if (launch) list = List{};
      break;
    case Client::codex:
      if (login) list = List{"login"};
      if (launch) list = List{};
      break;
    case Client::grok:
      if (login) list = List{"--no-auto-update", "login"};
      break;
    case Client::github:
      if (login) {
        list = List{"auth",           "login", "--hostname", std::string(kGitHubHost),
                    "--git-protocol", "https", "--web"};
      }
      if (launch) list = List{"repo", "list", "--limit", "20"};
      break;
    case Client::aws:
      if (login) list = List{"sso", "login"};
      if (launch) list = List{"sts", "get-caller-identity", "--no-cli-pager"};
      if (action == "configure") list = List{"configure", "sso"};
      break;
  }
  if (!list) return fail("Unsupported client action.");
  return std::move(*list);
}

const ClientLauncher& platform_client_launcher() {
  static const UnavailableLauncher launcher;
  return launcher;
}

Result<Json> open_client(Client client, std::string_view action,
                         const std::optional<std::string>& profile,
                         const ClientLauncher& launcher) {
  std::vector<std::string> arguments = TRY(client_action_arguments(client, action));
  // AWS `login` without a profile becomes `sso login --profile default`. For the other clients a
  // given profile is ignored, not checked.
  if (client == Client::aws) {
    arguments.emplace_back("--profile");
    arguments.push_back(TRY(aws_profile_name(profile)));
  }
  return launcher.launch(client, find_client_executable(client), arguments);
}

asio::awaitable<Result<Json>> desktop_client_open(command_call::CommandContext& call,
                                                  ClientOpenArgs args,
                                                  const ClientLauncher& launcher) {
  // The account check waits on the hosted API and the search on the file
  // system, so both run on the blocking pool.
  auto body = [app = call.app, window = call.window, args = std::move(args),
               launcher = &launcher]() -> Result<Json> {
    auto& api = app.state<desktop_api::DesktopApiClient>();
    TRY(service_connections::require_signed_in_account(window, api, args.origin));
    return open_client(args.client, args.action, args.profile, *launcher);
  };
  // The body holds only a pointer to the launcher, and `call` is read after the wait, so both must
  // outlive this coroutine. A failure inside the body arrives within `*joined`; the sentence below
  // is for a body that could not run.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

}  // namespace tessaline::client_connections
