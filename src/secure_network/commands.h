// The two secure-network commands: "desktop_secure_network" answers the
// Tailscale status, "desktop_secure_network_open" opens the official app.
// Both act only for the signed-in account of the main window and check that
// account before and after their work, so a status read across a sign-out
// or an account switch is discarded.
//
// The bodies block (hosted API requests and the client run); the command
// table runs them on the blocking pool. No state of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/shell.h"
#include "platform/url_opener.h"
#include "src/desktop_api.h"
#include "src/secure_network.h"

namespace tessaline::secure_network {

// The program that opens the official app with "-a <app directory>".
inline constexpr std::string_view kOpenerProgram = "/usr/bin/open";

struct CommandOptions {
  StatusReadOptions status;
  std::filesystem::path app_directory{kAppDirectory};
  // Null: the opener program above.
  std::shared_ptr<platform::ProgramOpener> opener;
};

// "Account changed." when the account moved on since the command read
// `account_generation`; otherwise the opener started with "-a" and the app
// directory and given 3 s, in 20 ms polls, to exit with status 0: "Tailscale
// could not be opened." when it cannot start, exits otherwise or runs
// longer (it is then stopped). The account is not checked again.
Result<void> secure_network_open_worker(platform::ProgramOpener& opener,
                                        const std::atomic<std::uint64_t>& account_counter,
                                        std::uint64_t account_generation,
                                        const std::filesystem::path& app_directory);

Result<Json> secure_network_status_now(const std::optional<shell::Window>& window,
                                       desktop_api::DesktopApiClient& client,
                                       std::string_view origin, const CommandOptions& options = {});

Result<Json> secure_network_open_now(const std::optional<shell::Window>& window,
                                     desktop_api::DesktopApiClient& client, std::string_view origin,
                                     const CommandOptions& options = {});

}  // namespace tessaline::secure_network
