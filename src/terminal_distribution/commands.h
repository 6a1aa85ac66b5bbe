// The IPC command body of terminal_policy_sync: the dispatcher refuses
// every window but "main" (with kNeedsMainWindow) before it runs; it runs
// the synchronisation on the blocking pool. Stateless; calls run
// concurrently on the command tasks.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_distribution {

// The answer of terminal_policy_sync to a window other than "main".
inline constexpr std::string_view kNeedsMainWindow =
    "Policy synchronization requires the main window.";

asio::awaitable<Result<Json>> terminal_policy_sync_body(command_call::CommandContext& call,
                                                        std::string origin, policy::Scope scope);

}  // namespace tessaline::terminal_distribution
