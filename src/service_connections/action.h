// The "create", "update" and "delete" operations: one change to the real
// service behind a stored connection. The action is checked against the
// connection's allowed actions, confirmed by the user in a warning that
// names it, the account re-checked around the token, and the request sent
// exactly once: a write is never retried, replayed or undone, and one that
// gets no answer is reported as of unknown outcome. A Grafana rename is
// built from the dashboard's current content (one read before the write),
// so its version, panels and every other member are kept.
//
// Blocking (the confirmation dialog and at most two requests); runs on the
// blocking pool with the connection lock held by the caller. The token is
// wiped when the call ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/service_connections/operation.h"

namespace tessaline::service_connections {

// What the confirmation dialog says: the action at the endpoint, the target
// and name lines and the warning of the action.
std::string service_action_confirmation(std::string_view action, const Configuration& configuration,
                                        const Mutation& payload);

// The body of a Grafana rename from the dashboard read's reply: the
// dashboard with only its "title" changed (added last when absent), the
// folder as received (null when absent) and no overwrite; "Grafana did not
// return the selected dashboard." for a reply without the dashboard of
// `uid`.
Result<Json> grafana_rename_body(const Json& reply, std::string_view uid, std::string_view name);

// `saved` is the stored connection, equal in configuration to the call's.
Result<ServiceConnectionResult> run_service_action(const OperationCall& call,
                                                   std::string_view action,
                                                   const std::optional<Mutation>& payload,
                                                   const Saved& saved);

}  // namespace tessaline::service_connections
