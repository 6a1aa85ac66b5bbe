// Proves that a service connection's credential works by one read only an
// authenticated caller can make and, when asked, lists up to 50 of the
// service's resources for the user to pick a target. Changes nothing at the
// service; keeps nothing between runs.
//
// Blocking: at most two requests for GitHub, Drive and Grafana, one for xAI
// and ClickUp, the MCP run for MCP servers. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/service_connections/http.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kReadDisabled =
    "Read is disabled for this connection. Change its permissions and reconnect before listing "
    "resources.";

// The items (empty when `listing` is off) or the first failure's sentence.
// `configuration` is validated; `credential` is the token of this one call;
// `abandon` tells when the caller has given the run up.
Result<std::vector<std::string>> service_verify_and_list(const ServiceReach& reach,
                                                         const Configuration& configuration,
                                                         std::string_view credential, bool listing,
                                                         std::function<bool()> abandon = {});

}  // namespace tessaline::service_connections
