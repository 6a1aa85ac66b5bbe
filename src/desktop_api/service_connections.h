// The service-connection checks that other modules share: the main-window
// and signed-in account check of the commands that act for an account.
//
// Blocking (one hosted API request); no state of its own; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"

namespace tessaline::service_connections {

// The answer of every connection command to a window other than "main".
inline constexpr std::string_view kNeedsMainWindow = "Connections require the main window.";

struct SignedInAccount {
  std::string account_id;
  std::uint64_t account_generation = 0;
};

// The calling window must be "main"; "/api/auth/me" at `origin` must name
// a user; the account generation must not move during the request.
Result<SignedInAccount> require_signed_in_account(const std::optional<shell::Window>& window,
                                                  desktop_api::DesktopApiClient& client,
                                                  std::string_view origin);

}  // namespace tessaline::service_connections
