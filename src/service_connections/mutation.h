// The one create, update or delete request a connected service may be
// sent: the action held against the connection's allowed actions and the
// rules its identifiers and names follow, then the exact method, path below
// the endpoint and JSON body. Nothing is sent here.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

struct MutationRequest {
  std::string method;        // POST, PUT, PATCH or DELETE
  std::string path;          // starts with "/"
  std::optional<Json> body;  // keys in the order they are sent
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-"; not "." or "..".
bool is_valid_service_identifier(std::string_view text);
// owner "/" repository, each an identifier.
bool is_valid_repository_target(std::string_view text);

// The request of `action` ("create", "update" or "delete") or the first
// broken rule's sentence. A Grafana rename comes without a body: its sender
// builds it from the dashboard's current content.
Result<MutationRequest> build_mutation_request(const Configuration& configuration,
                                               std::string_view action, const Mutation& payload);

}  // namespace tessaline::service_connections
