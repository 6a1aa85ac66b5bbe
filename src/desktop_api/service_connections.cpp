#include "src/desktop_api/service_connections.h"

#include "src/command_call.h"
#include "src/desktop_api/metadata.h"

namespace tessaline::service_connections {

Result<SignedInAccount> require_signed_in_account(const std::optional<shell::Window>& window,
                                                  desktop_api::DesktopApiClient& client,
                                                  std::string_view origin) {
  TRY(command_call::require_main_window(window, kNeedsMainWindow));
  const std::uint64_t generation = client.account_generation();
  const Json me = TRY(desktop_api::terminal_metadata_request(client, origin, "/api/auth/me",
                                                             std::nullopt, std::nullopt));
  const Json* id = nullptr;
  if (me.is_object() && me.contains("user") && me["user"].is_object() &&
      me["user"].contains("id")) {
    id = &me["user"]["id"];
  }
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
    return fail("Sign in to Tessaline first.");
  if (client.account_generation() != generation) return fail("Account changed. Retry.");
  return SignedInAccount{id->get<std::string>(), generation};
}

}  // namespace tessaline::service_connections
