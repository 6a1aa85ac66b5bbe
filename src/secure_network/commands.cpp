#include "src/secure_network/commands.h"

#include <system_error>

#include "src/desktop_api/service_connections.h"

namespace tessaline::secure_network {
namespace {

using service_connections::SignedInAccount;

bool same_account(const SignedInAccount& before, const SignedInAccount& after) {
  return before.account_id == after.account_id &&
         before.account_generation == after.account_generation;
}

// The second account check: the work's result counts only for the account
// that asked for it.
Result<void> confirm_account(const std::optional<shell::Window>& window,
                             desktop_api::DesktopApiClient& client, std::string_view origin,
                             const SignedInAccount& before) {
  const SignedInAccount after =
      TRY(service_connections::require_signed_in_account(window, client, origin));
  if (!same_account(before, after)) return fail("Account changed.");
  return {};
}

}  // namespace

Result<Json> secure_network_status_now(const std::optional<shell::Window>& window,
                                       desktop_api::DesktopApiClient& client,
                                       std::string_view origin, const CommandOptions& options) {
  const SignedInAccount before =
      TRY(service_connections::require_signed_in_account(window, client, origin));
  Result<TailscaleStatus> status = fail("Tailscale status unavailable.");
  try {
    status = read_tailscale_status(options.status);
  } catch (...) {
    status = fail("Tailscale status unavailable.");
  }
  if (!status) return std::unexpected(std::move(status.error()));
  TRY(confirm_account(window, client, origin, before));
  return Json::parse(desktop_api::serialize_secure_network_status(*status));
}

Result<Json> secure_network_open_now(const std::optional<shell::Window>& window,
                                     desktop_api::DesktopApiClient& client, std::string_view origin,
                                     const CommandOptions& options) {
  const SignedInAccount before =
      TRY(service_connections::require_signed_in_account(window, client, origin));
  std::error_code error;
  if (!std::filesystem::is_directory(options.app_directory, error)) {
    return fail("Install the official Tailscale app first.");
  }
  std::shared_ptr<platform::ProgramOpener> opener =
      options.opener ? options.opener
                     : platform::make_spawn_program_opener(std::string(kOpenerProgram));
  Result<void> opened = fail("Tailscale could not be opened.");
  try {
    opened = secure_network_open_worker(*opener, *client.account_counter(),
                                        before.account_generation, options.app_directory);
  } catch (...) {
    opened = fail("Tailscale could not be opened.");
  }
  TRY(std::move(opened));
  TRY(confirm_account(window, client, origin, before));
  Json answer = Json::object();
  answer["opened"] = true;
  return answer;
}

Result<void> secure_network_open_worker(platform::ProgramOpener& opener,
                                        const std::atomic<std::uint64_t>& account_counter,
                                        std::uint64_t account_generation,
                                        const std::filesystem::path& app_directory) {
  if (account_counter.load() != account_generation) return fail("Account changed.");
  const std::string arguments[] = {"-a", app_directory.string()};
  if (platform::open_program_and_wait(opener, arguments, [] { return true; }) !=
      platform::OpenResult::opened) {
    return fail("Tailscale could not be opened.");
  }
  return {};
}

}  // namespace tessaline::secure_network
