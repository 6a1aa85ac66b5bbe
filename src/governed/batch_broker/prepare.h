// "terminal_batch_prepare": the device-signed request for a frozen batch.
// It checks the selection, the signed-in identity and the enrolled device
// key, inspects the diagnostic executable, reads each selected review and
// its session's current target and the workspace's accepted source, builds
// the frozen batch request and signs it with the device key.
//
// The printf diagnostic adapter is a platform service this platform lacks:
// the product ends with "The printf diagnostic adapter is unavailable on
// this platform." before any review is read. Tests hand in a double.
//
// The preparation window opens before the first request with the account
// generation and the monotonic instant: every later window check fails
// once the account changed or 30 whole seconds have passed on the
// identity services' clock.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "src/governed/batch/selection.h"
#include "src/terminal_identity/app_identity.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_batch_broker {

// The preparation window's sentence at the check before each review
// request; every other check answers "Batch preparation expired or
// identity changed.".
inline constexpr std::string_view kBatchSourcePreparationExpired =
    "Batch source preparation expired or the application identity changed.";

struct BatchPrepareServices {
  terminal_identity::IdentityServices identity;
  const platform::PrintfDiagnostic* printf = &platform::system_printf_diagnostic();  // not owned
};

struct BatchPrepareRequest {
  std::string origin;
  policy::Scope scope;
  std::string device_id;
  terminal_batch::Selection selection;
};

// {"request", "signature"} or the first refusal; blocks on the hosted API.
[[nodiscard]] Result<Json> prepare_batch_request(const BatchPrepareServices& services,
                                                 const BatchPrepareRequest& request);

// The body of terminal_batch_prepare (the table checks the window).
asio::awaitable<Result<Json>> terminal_batch_prepare_body(command_call::CommandContext& call,
                                                          BatchPrepareRequest request);

}  // namespace tessaline::terminal_batch_broker
