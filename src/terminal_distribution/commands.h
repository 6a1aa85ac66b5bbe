// The IPC command body of terminal_policy_sync: requires the main window
// and runs the synchronisation on the blocking pool. Stateless; calls run
// concurrently on the command tasks.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/asio.h"
#include "src/command_call.h"
#include "terminal-policy/src/records/scope.h"

namespace tessaline::terminal_distribution {

asio::awaitable<Result<Json>> terminal_policy_sync_body(command_call::CommandContext& call,
                                                        std::string origin, policy::Scope scope);

}  // namespace tessaline::terminal_distribution
