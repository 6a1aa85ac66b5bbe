// "terminal_runbook_prepare" and "terminal_runbook_compensation_prepare":
// the device-signed request of one reviewed runbook step command (or of the
// compensation of a step command that already ran). The preparation checks
// the selection and the identifiers, proves this device's key is the active
// enrolled one, reads the revision, the step's preparation (or compensation
// preparation), the procedure conditions, the step's dependencies when it
// lists any, the session target and the published policy, inspects the
// printf executable, rebuilds the request from what it verified and signs
// its signing text with the device key. Nothing is stored or sent.
//
// The printf diagnostic adapter is a platform service this platform lacks:
// every preparation that passes the reads ends with "The printf diagnostic
// adapter is unavailable on this platform." and nothing is signed. Tests
// hand in a double.
//
// Blocking: prepare_runbook_command waits on the hosted API and the
// credential store, so the bodies run it on the blocking pool. No state of
// its own; calls run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/governed/runbook/selection.h"
#include "src/terminal_identity/app_identity.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_runbook {

struct PrepareServices {
  terminal_identity::IdentityServices identity;
  const platform::PrintfDiagnostic* printf = &platform::system_printf_diagnostic();  // not owned
};

struct PrepareRequest {
  std::string origin;
  policy::Scope scope;
  std::string device_id;
  std::string session_id;
  Selection selection;
  std::optional<CompensationSelection> compensation;  // the compensation command only
};

// {"request", "signature"} or the first refusal; the window is the caller's
// check. With a compensation, a grant id that is no canonical UUID or a
// receipt digest that is not 64 lower-case hexadecimal digits is refused
// before anything else.
[[nodiscard]] Result<Json> prepare_runbook_command(const PrepareServices& services,
                                                   const PrepareRequest& request);

// The dependencies response of the source's step, read from the hosted API
// only when the step lists dependencies (none otherwise).
[[nodiscard]] Result<std::optional<Json>> fetch_runbook_dependencies(
    desktop_api::DesktopApiClient& client, std::string_view origin, const policy::Scope& scope,
    std::string_view user_id, const Json& revision_entry, const Json& source);

// The bodies of the two commands (the table checks the window).
asio::awaitable<Result<Json>> terminal_runbook_prepare_body(command_call::CommandContext& call,
                                                            PrepareRequest request);
asio::awaitable<Result<Json>> terminal_runbook_compensation_prepare_body(
    command_call::CommandContext& call, PrepareRequest request);

}  // namespace tessaline::terminal_runbook
