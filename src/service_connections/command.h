// The body of "desktop_service_connection": one operation on the signed-in
// account's connection to an outside service. The ten operation names are
// checked first (before the window and the account), then the
// configuration (except for "load", "cancel" and "disconnect", which read
// only its source), the account, the connection's names, the lock
// directory and the credential-store entry. "connect" and "oauth" run under
// the process's one connection guard; "cancel" answers at once; every other
// operation holds the connection's lock file, exclusive across threads and
// processes, until it ends.
//
// Blocking (hosted API and service requests, dialogs, the store, the lock
// wait of up to 3 s); the command runs it on the blocking pool. Any number
// of calls may run at once.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/service_connections/operation.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

// The command's arguments as the front end sent them.
struct ServiceConnectionRequest {
  std::string origin;
  Configuration configuration;
  std::string operation;
  std::optional<Mutation> payload;
};

Result<ServiceConnectionResult> service_connection_operation(
    shell::Dialogs& dialogs, const std::optional<shell::Window>& window,
    desktop_api::DesktopApiClient& client, const ServiceConnectionRequest& request,
    const ServiceConnectionServices& services);

}  // namespace tessaline::service_connections
