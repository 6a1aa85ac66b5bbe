#include "src/terminal_identity/commands.h"

#include "platform/shell/runtime.h"
#include "src/records/policy_records.h"
#include "src/terminal_identity/enrollment.h"
#include "src/terminal_identity/session_registration.h"

namespace tessaline::terminal_identity {
namespace {

// Runs a flow on the blocking pool, since each asks the hosted API and
// reads its device key; a task lost without a result is the key load's
// sentence, the one step every identity flow makes.
template <class Flow>
asio::awaitable<Result<Json>> run_identity_flow(const command_call::CommandContext& call,
                                                Flow flow) {
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  if (!joined) co_return fail(std::string(kDeviceKeyUnavailable));
  co_return std::move(*joined);
}

}  // namespace

IdentityServices program_identity_services(const shell::AppHandle& app) {
  return IdentityServices{.client = app.state<desktop_api::DesktopApiClient>(),
                          .application_identifier = app.context().identifier};
}

asio::awaitable<Result<Json>> terminal_enroll_device_body(command_call::CommandContext& call,
                                                          std::string origin, policy::Scope scope) {
  auto flow = [services = program_identity_services(call.app), origin = std::move(origin),
               scope = std::move(scope)]() -> Result<Json> {
    const Device device = TRY(enroll_device(services, origin, scope));
    return Json::parse(serialize_device(device));
  };
  co_return co_await run_identity_flow(call, std::move(flow));
}

asio::awaitable<Result<Json>> terminal_register_session_body(command_call::CommandContext& call,
                                                             std::string origin,
                                                             policy::Scope scope,
                                                             std::string device_id) {
  auto flow = [services = program_identity_services(call.app), origin = std::move(origin),
               scope = std::move(scope), device_id = std::move(device_id)]() -> Result<Json> {
    const Session session = TRY(register_session(services, origin, scope, device_id));
    return Json::parse(serialize_session(session));
  };
  co_return co_await run_identity_flow(call, std::move(flow));
}

}  // namespace tessaline::terminal_identity
