// The owned local runtime connector: a diagnosis request to the local model
// runtime at 127.0.0.1:11435 must reach the runtime process this
// application started, not another program on that port. The connector
// lets the one connection of its request through only after the owned
// runtime's identity was proven for it and the request is still current,
// and records both of the connection's ends; the response check then
// requires that the reply came over exactly that connection, from
// 127.0.0.1:11435, and proves the identity again.
//
// With libcurl the connection step is the client's connection check
// (http_client::Request::check_connection): it runs on the sending thread
// once the TCP connection is open and before a byte of the request is sent.
//
// Thread-safety: the single-use flag is atomic; the recorded connection is
// behind its own poisonable leaf lock, never held across a wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "src/http_client.h"
#include "src/terminal/diagnosis/context_local_setup.h"

namespace tessaline::terminal_provider::local_runtime {

// 127.0.0.1:11435, the only address an owned runtime answers from.
http_client::SocketAddress owned_runtime_address();

// Whether the request is still current: nothing, or its sentence.
using RequestCheck = std::function<Result<void>()>;

class OwnedRuntimeConnector {
 public:
  OwnedRuntimeConnector(terminal::context_local_setup::OwnedRuntimeIdentity identity,
                        RequestCheck request_check)
      : identity_(std::move(identity)), request_check_(std::move(request_check)) {}
  OwnedRuntimeConnector(const OwnedRuntimeConnector&) = delete;
  OwnedRuntimeConnector& operator=(const OwnedRuntimeConnector&) = delete;

 private:
  friend Result<void> owned_runtime_connector_call(OwnedRuntimeConnector& connector,
                                                   const http_client::Connection& connection);
  friend Result<void> check_owned_runtime_response(OwnedRuntimeConnector& connector,
                                                   const http_client::ResponseHead& head);

  const terminal::context_local_setup::OwnedRuntimeIdentity identity_;
  const RequestCheck request_check_;
  // Set by the first connection attempt; a connector serves one connection.
  std::atomic<bool> used_{false};
  // The ends of the connection that passed the checks; written once.
  PoisonableMutex<std::optional<http_client::Connection>> recorded_;
};

[[nodiscard]] std::shared_ptr<OwnedRuntimeConnector> new_owned_runtime_connector(
    terminal::context_local_setup::OwnedRuntimeIdentity identity, RequestCheck request_check);

// The connection step: only the first attempt, the runtime's identity
// proven, the two ends recorded, then the request check. Any refusal but
// the request check's is kOwnedRuntimeIdentityUnavailable.
[[nodiscard]] Result<void> owned_runtime_connector_call(OwnedRuntimeConnector& connector,
                                                        const http_client::Connection& connection);

// The connection check a client request takes: the connection step, its
// sentence kept in `refusal` for the caller.
std::function<bool(const http_client::Connection&)> connector_connection_check(
    std::shared_ptr<OwnedRuntimeConnector> connector,
    std::shared_ptr<std::optional<Error>> refusal);

// The reply came over the recorded connection, from 127.0.0.1:11435, and
// the runtime is still the owned one; else kOwnedRuntimeIdentityUnavailable.
[[nodiscard]] Result<void> check_owned_runtime_response(OwnedRuntimeConnector& connector,
                                                        const http_client::ResponseHead& head);

}  // namespace tessaline::terminal_provider::local_runtime
