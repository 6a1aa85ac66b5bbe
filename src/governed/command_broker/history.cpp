#include "src/governed/command_broker/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/command_broker/grant_flow.h"
#include "src/governed/grants/grant_cache.h"
#include "src/governed/journal/storage.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/commands.h"

namespace tessaline::terminal_command_broker {
namespace {

namespace journal = terminal_command_journal;
using terminal_identity::reply_member;

Json history_reply(const policy::Scope& scope, std::string_view user_id, HistoryListing listing) {
  std::stable_sort(listing.observations.begin(), listing.observations.end(),
                   [](const journal::Observation& a, const journal::Observation& b) {
                     return a.last_observed_at > b.last_observed_at;
                   });
  const bool more = listing.more || listing.observations.size() > kHistoryLimit;
  if (listing.observations.size() > kHistoryLimit) listing.observations.resize(kHistoryLimit);
  Json observations = Json::array();
  for (const journal::Observation& observation : listing.observations)
    observations.push_back(journal::to_json(observation));
  Json reply = Json::object();
  reply["schema_version"] = 1;
  reply["tenant_id"] = scope.tenant_id;
  reply["workspace_id"] = scope.workspace_id;
  reply["actor_id"] = user_id;
  reply["observations"] = std::move(observations);
  reply["more"] = more;
  reply["integrity_errors"] = listing.integrity_errors;
  reply["server_outcome_attested"] = false;
  reply["retry_authorized"] = false;
  return reply;
}

}  // namespace

Result<HistoryListing> command_journal_list_worker(const std::filesystem::path& scope_directory,
                                                   std::string_view, std::string_view,
                                                   std::string_view) {
  struct stat metadata {};
  // lstat: a link at the path is something there, whatever it points at.
  if (::lstat(scope_directory.c_str(), &metadata) != 0) return HistoryListing{};
  return fail(std::string(terminal_runbook_broker::kGrantStorageUnavailable));
}

Result<Json> read_command_history(const HistoryServices& services, std::string_view origin,
                                  const policy::Scope& scope) {
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const std::uint64_t generation = services.client.account_generation();
  const Json me = TRY(desktop_api::terminal_metadata_request(
      services.client, origin, "/api/auth/me", std::nullopt, std::nullopt));
  const Json& id = reply_member(reply_member(me, "user"), "id");
  if (!id.is_string()) return fail("Signed-in identity unavailable.");
  const std::string user_id = id.get<std::string>();
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(desktop_api::terminal_metadata_request_limited(services.client, origin, base + "/sessions",
                                                     kHistorySessionListLimit));
  if (!services.data_directory) return fail(std::string(kHistoryUnavailable));
  auto data = services.data_directory();
  if (!data) return fail(std::string(kHistoryUnavailable));
  const std::string key = TRY(command_journal_scope_key(origin, user_id, scope));
  const std::filesystem::path directory =
      *data / kGrantStorageRoot / journal::kJournalsDirectory / key;
  HistoryListing listing =
      TRY(services.lister(directory, user_id, scope.tenant_id, scope.workspace_id));
  if (services.client.account_generation() != generation)
    return fail("Application identity changed.");
  return history_reply(scope, user_id, std::move(listing));
}

asio::awaitable<Result<Json>> terminal_command_history_body(command_call::CommandContext& call,
                                                            desktop_api::DesktopApiClient& client,
                                                            std::string origin,
                                                            policy::Scope scope) {
  const std::string identifier =
      terminal_identity::program_identity_services(call.app).application_identifier;
  auto read = [client = &client, identifier, origin = std::move(origin), scope = std::move(scope)] {
    HistoryServices services{.client = *client, .data_directory = [&] {
                               return terminal_distribution::app_data_directory(identifier);
                             }};
    return read_command_history(services, origin, scope);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(read));
  if (!joined) co_return fail(std::string(kHistoryUnavailable));
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_command_broker
