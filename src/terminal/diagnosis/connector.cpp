/*
 * Ties one request to one connection to the owned runtime. The connection check runs
 * owned_runtime_connector_call, which spends the connector, proves the identity and records the
 * connection; check_owned_runtime_response later compares the reply's connection with that record.
 * The order matters: while nothing is recorded, a reply is refused.
 */
#include "src/terminal/diagnosis/connector.h"

#include <string>
#include <utility>

namespace tessaline::terminal_provider::local_runtime {
namespace {

using terminal::context_local_setup::kOwnedRuntimeIdentityUnavailable;

Result<void> identity_unavailable() {
  return fail(std::string(kOwnedRuntimeIdentityUnavailable));
}

}  // namespace

http_client::SocketAddress owned_runtime_address() {
  http_client::SocketAddress address;
  address.address[0] = 127;
  address.address[3] = 1;
  address.port = 11'435;
  return address;
}

std::shared_ptr<OwnedRuntimeConnector> new_owned_runtime_connector(
    terminal::context_local_setup::OwnedRuntimeIdentity identity, RequestCheck request_check) {
  return std::make_shared<OwnedRuntimeConnector>(std::move(identity), std::move(request_check));
}

Result<void> owned_runtime_connector_call(OwnedRuntimeConnector& connector,
                                          const http_client::Connection& connection) {
  // A retry or a second connection of the same request never gets through.
  if (connector.used_.exchange(true)) return identity_unavailable();
  // The connector is already spent here, so after a failed identity proof a new connector is
  // needed.
  if (!terminal::context_local_setup::check_owned_local_runtime_identity(connector.identity_))
    return identity_unavailable();
  {
    // The inner block ends the lock before request_check_ runs, so that callback is never called
    // under it.
    auto recorded = connector.recorded_.lock();
    if (!recorded) return identity_unavailable();
    **recorded = connection;
  }
  // Calling an empty std::function would throw, so it is refused as an ordinary answer.
  if (!connector.request_check_) return identity_unavailable();
  return connector.request_check_();
}

std::function<bool(const http_client::Connection&)> connector_connection_check(
    std::shared_ptr<OwnedRuntimeConnector> connector,
    std::shared_ptr<std::optional<Error>> refusal) {
  // The lambda shares ownership of the connector and so keeps it alive. A bool cannot carry the
  // error, so it goes into refusal, which stays untouched when the check passes.
  return [connector = std::move(connector),
          refusal = std::move(refusal)](const http_client::Connection& connection) {
    Result<void> passed = owned_runtime_connector_call(*connector, connection);
    if (passed) return true;
    *refusal = passed.error();
    return false;
  };
}

Result<void> check_owned_runtime_response(OwnedRuntimeConnector& connector,
                                          const http_client::ResponseHead& head) {
  if (!head.connection) return identity_unavailable();
  {
    auto recorded = connector.recorded_.lock();
    if (!recorded || !**recorded || ***recorded != *head.connection) return identity_unavailable();
  }
  if (head.connection->remote != owned_runtime_address()) return identity_unavailable();
  return terminal::context_local_setup::check_owned_local_runtime_identity(connector.identity_);
}

}  // namespace tessaline::terminal_provider::local_runtime
