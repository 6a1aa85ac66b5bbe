// The status of the locally installed command-line clients (claude, Codex,
// Grok, GitHub, AWS) that the connections screen shows: where a client's
// executable is looked for (fixed candidate directories only, never the
// executable search path), the AWS profile rule, and the probe that runs
// the client's own status subcommand with credentials removed from its
// environment, bounded in time and output, and classifies what it printed.
//
// The probe's child leads its own process group. Once the child has ended
// the rest of its group is killed, so that a background process it left
// behind cannot hold the output pipes open; at the time limit the whole
// group is killed, and readers still waiting (on a descendant that left
// the group) are woken and stop. The probe always ends within its limit
// plus one polling interval.
//
// Thread-safety: no shared state; any number of probes may run at once.
// The probe blocks and starts two reader threads of its own, which it
// joins before it returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/desktop_api/records.h"

namespace tessaline::client_connections {

using desktop_api::Client;
using desktop_api::ClientStatus;

// The public GitHub host, in the status and sign-in arguments alike.
inline constexpr std::string_view kGitHubHost = "github.com";

// "default" when absent; otherwise 1 to 128 bytes of ASCII letters,
// digits, ".", "_" and "-", used unchanged.
Result<std::string> aws_profile_name(const std::optional<std::string>& profile);

// The Grok finder for `grok`; for the others HOME/.local/bin, then
// /opt/homebrew/bin, /usr/local/bin and /usr/bin (installed_programs), the
// first regular file (links followed). Nothing when HOME is not set.
std::optional<std::filesystem::path> find_client_executable(Client client);

// Whether a successful probe's output shows a signed-in account.
bool client_output_connected(Client client, bool success, std::string_view output);

struct ProbeLimits {
  std::chrono::milliseconds time_limit = std::chrono::seconds(10);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50);
};

// Runs the client's status subcommand and classifies its answer; the
// profile is used only by `aws`.
Result<ClientStatus> probe_client_status(Client client, std::string_view profile,
                                         const ProbeLimits& limits = {});

struct ClientStatusArgs {
  std::string origin;
  Client client = Client::claude;
  std::optional<std::string> profile;
};

// The command body: the account check, the profile rule, the probe on the
// blocking pool, the account check again.
asio::awaitable<Result<Json>> desktop_client_status(command_call::CommandContext& call,
                                                    ClientStatusArgs args);

}  // namespace tessaline::client_connections
