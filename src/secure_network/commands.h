// The two secure-network commands: "desktop_secure_network" answers the
// Tailscale status, "desktop_secure_network_open" opens the official app.
// Both act only for the signed-in account of the main window and check that
// account before and after their work, so a status read across a sign-out
// or an account switch is discarded.
//
// The bodies block (hosted API requests and the client run); the command
// table runs them on the blocking pool. No state of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/secure_network.h"

namespace tessaline::secure_network {

struct CommandOptions {
  StatusReadOptions status;
  std::filesystem::path app_directory{kAppDirectory};
};

Result<Json> secure_network_status_now(const std::optional<shell::Window>& window,
                                       desktop_api::DesktopApiClient& client,
                                       std::string_view origin, const CommandOptions& options = {});

Result<Json> secure_network_open_now(const std::optional<shell::Window>& window,
                                     desktop_api::DesktopApiClient& client, std::string_view origin,
                                     const CommandOptions& options = {});

}  // namespace tessaline::secure_network
