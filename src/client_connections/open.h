// The sign-in and launch actions of the locally installed command-line
// clients: each accepted action of a client stands for one fixed argument
// list of that client (nothing from the front end enters it but an AWS
// profile name that passed its rule). The launch itself sits behind
// `ClientLauncher`; this platform's launcher starts nothing and answers why.
//
// Thread-safety: pure functions and a stateless launcher; safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/client_connections/status.h"
#include "src/command_call.h"

namespace tessaline::client_connections {

// The fixed arguments of `action` ("login", "launch", "configure", compared
// exactly) for `client`, or "Unsupported client action.".
Result<std::vector<std::string>> client_action_arguments(Client client, std::string_view action);

class ClientLauncher {
 public:
  virtual ~ClientLauncher() = default;
  // Starts the client found at `executable` (nothing: not installed) with
  // `arguments`, and answers the command's result.
  virtual Result<Json> launch(Client client, const std::optional<std::filesystem::path>& executable,
                              const std::vector<std::string>& arguments) const = 0;
};

// This platform's launcher: it starts no client and answers "Client sign-in
// launch is currently supported on macOS." for a found executable, "Install
// the official client first, then refresh connections." otherwise.
const ClientLauncher& platform_client_launcher();

// Everything after the account check: the action, the AWS profile rule,
// the executable search, the launch.
Result<Json> open_client(Client client, std::string_view action,
                         const std::optional<std::string>& profile, const ClientLauncher& launcher);

struct ClientOpenArgs {
  std::string origin;
  Client client = Client::claude;
  std::string action;
  std::optional<std::string> profile;
};

// The command body: the account check once, then open_client.
asio::awaitable<Result<Json>> desktop_client_open(command_call::CommandContext& call,
                                                  ClientOpenArgs args,
                                                  const ClientLauncher& launcher);

}  // namespace tessaline::client_connections
