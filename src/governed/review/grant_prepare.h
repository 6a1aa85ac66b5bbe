// The grant preparation of one reviewed runbook step command
// ("terminal_runbook_grant_prepare"): fresh from the hosted API, in a fixed
// order, everything a grant would rest on (the workspace devices, the
// prepared command, the revision, the step's preparation or compensation,
// the procedure conditions, the dependencies, the session target, the
// policies and the approval view); then the printf diagnostic inspection,
// the dependency and compensation reviews and the authorization, whose
// grant request the device signs. Nothing is stored.
//
// This platform has no printf diagnostic adapter: every preparation that
// passes the reads ends with "The printf diagnostic adapter is unavailable
// on this platform." before anything is signed. Tests put their own
// inspection behind the interface to reach the rest.
//
// Blocking: every read waits on the hosted API, so callers run it on the
// blocking pool (the command body does). No state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/desktop_api.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/selection.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal_runbook_authorization {

// The response limits of the preparation's reads, in bytes.
inline constexpr std::size_t kDevicesLimit = 65'536;
inline constexpr std::size_t kCommandLimit = 262'144;
inline constexpr std::size_t kRevisionLimit = 524'288;
inline constexpr std::size_t kPreparationLimit = 32'768;
inline constexpr std::size_t kCompensationLimit = 262'144;
inline constexpr std::size_t kConditionsLimit = 1'100'000;
inline constexpr std::size_t kTargetLimit = 65'536;
inline constexpr std::size_t kPoliciesLimit = 65'536;
inline constexpr std::size_t kApprovalsLimit = 1'100'000;

// What the preparation works through; the defaults are the program's.
struct GrantPrepareServices {
  desktop_api::DesktopApiClient& client;
  const platform::PrintfDiagnostic& printf = platform::system_printf_diagnostic();
  const Clock& clock = system_clock();
  RandomSource& random = system_random();
};

struct GrantPreparation {
  std::string_view origin;
  const policy::Scope& scope;
  std::string_view user_id;  // the signed-in user
  std::string_view device_id;
  const terminal_runbook::GrantSelection& selection;
  std::string_view device_public_key;  // 43 characters of base64url
  std::string_view request_id;         // a new canonical UUID for the grant request
};

struct PreparedRunbookGrant {
  terminal_runbook::GrantRequest request;
  std::uint64_t issued_at = 0;  // of the prepared command's diagnostic
  std::uint64_t now = 0;        // the device clock after the inspection
};

// A compensation's executed grant and receipt: a canonical UUID and a
// lower-case SHA-256 hex digest, else the conditions sentence.
Result<void> check_compensation_selection(const terminal_runbook::CompensationSelection& selection);

[[nodiscard]] Result<PreparedRunbookGrant> prepare_runbook_grant(
    const GrantPrepareServices& services, const GrantPreparation& preparation);

// Everything of "terminal_runbook_grant_prepare" after the table's window
// check: the selection, scope and device id, the signed-in identity and
// device key, the preparation, the account unchanged since before the
// identity read, then {request, signature}.
[[nodiscard]] Result<Json> runbook_grant_prepare(
    const terminal_identity::IdentityServices& identity, const platform::PrintfDiagnostic& printf,
    std::string_view origin, const policy::Scope& scope, std::string_view device_id,
    const terminal_runbook::GrantSelection& selection);

// The command body: runbook_grant_prepare on the blocking pool, over the
// program's identity services and this platform's inspection.
asio::awaitable<Result<Json>> terminal_runbook_grant_prepare_body(
    command_call::CommandContext& call, std::string origin, policy::Scope scope,
    std::string device_id, terminal_runbook::GrantSelection selection);

}  // namespace tessaline::terminal_runbook_authorization
