/*
 * Runs the policy synchronisation on a blocking thread and returns its receipt as JSON, so the
 * coroutine's own thread is not held up.
 */
#include "src/terminal_distribution/commands.h"

#include "platform/shell/runtime.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/commands.h"

namespace tessaline::terminal_distribution {

asio::awaitable<Result<Json>> terminal_policy_sync_body(command_call::CommandContext& call,
                                                        std::string origin, policy::Scope scope) {
  auto flow = [services =
                   PolicySyncServices{terminal_identity::program_identity_services(call.app)},
               origin = std::move(origin), scope = std::move(scope)]() -> Result<Json> {
    const UsablePolicyReceipt receipt = TRY(policy_sync_receipt(services, origin, scope));
    // Going through the serialized text keeps the reply identical in content to the receipt's own
    // format.
    return Json::parse(serialize_policy_receipt(receipt));
  };
  // On the blocking pool: the synchronisation asks the hosted API.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // Covers only a task that delivered nothing; errors from the synchronisation itself are inside
  // joined and pass through below.
  if (!joined) co_return fail("Policy sync failed.");
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_distribution
