// Command proposal preparation, the first step of a governed command: the
// selected finite diagnostic proposal is bound to the signed-in account, the
// enrolled device, the session's current accepted target and the
// workspace's published policy as a command review request record, which
// the device key signs under "varex-command-review-request-v1". The record
// and its signature go back to the front end; nothing is sent or stored
// here, the review happens on the maker's service.
//
// The printf diagnostic adapter yields the digest of the executable the
// proposal would run; this platform has none, so every preparation that
// passes the checks up to the policy read ends with its sentence. Tests put
// an adapter of their own behind the interface.
//
// Blocking: prepare_command_proposal waits on the hosted API and the
// credential store, so the command body runs it on the blocking pool. No
// state of its own; calls run concurrently.
#pragma once

#include <chrono>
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
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_proposal/selection.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_proposal {

inline constexpr std::string_view kReviewRequestTag = "varex-command-review-request-v1";
inline constexpr std::size_t kReviewRequestBound = 65'536;
inline constexpr std::string_view kBatchPreparationExpired =
    "Batch preparation expired or identity changed.";
// How long a batch preparation may gather its inputs, in whole seconds.
inline constexpr std::chrono::seconds kBatchPreparationWindow{30};

struct ProposalServices {
  terminal_identity::IdentityServices identity;
  const platform::PrintfDiagnostic& printf = platform::system_printf_diagnostic();
};

struct ProposalRequest {
  std::string origin;
  policy::Scope scope;
  std::string device_id;
  std::string session_id;
  Selection selection;
};

// The command review request record of the documents read: the current
// accepted target ("A current accepted session target is required."), its
// binding and the published policy as UUID references ("Proposal
// references unavailable."), the published generation and digest ("A
// published policy reference is required."), then the fifteen members in
// their order with a new random request id. The binding's owner is the
// caller's check.
[[nodiscard]] Result<Json> resolve_proposal_references(
    const policy::Scope& scope, std::string_view device_id, std::string_view session_id,
    const Selection& selection, const Json& session_target, const Json& policies,
    std::string_view executable_digest, std::uint64_t issued_at, RandomSource& random);

// Everything after the argument and window checks of
// terminal_proposal_prepare: {"request", "signature"} or the first refusal.
[[nodiscard]] Result<Json> prepare_command_proposal(const ProposalServices& services,
                                                    const ProposalRequest& request);

// The freshness check a batch preparation runs between its steps: nothing
// while the client still has `generation` and fewer than 30 whole seconds
// have passed on `clock`'s monotonic time since `started` (a reading before
// `started` counts as none), else kBatchPreparationExpired. Reads the
// generation without a lock, so a sign-out shows at the next check.
[[nodiscard]] Result<void> batch_preparation_expired_error(
    const desktop_api::DesktopApiClient& client, std::uint64_t generation,
    std::chrono::steady_clock::time_point started, const Clock& clock);

// The body of terminal_proposal_prepare (the table checks the window).
asio::awaitable<Result<Json>> terminal_proposal_prepare_body(command_call::CommandContext& call,
                                                             ProposalRequest request);

}  // namespace tessaline::terminal_proposal
