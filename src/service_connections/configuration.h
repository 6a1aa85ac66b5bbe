// The rule every service-connection configuration passes before anything
// is stored, verified, listed or sent: distinct allowed actions, discovery
// only where the source supports nothing else, the fixed address of each
// public API, and for Grafana and MCP the user's HTTPS address without
// credentials, query or fragment, its trailing slashes removed.
//
// Pure functions; no store, network or clock; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

// The fixed endpoint of a source, or an empty text for the sources whose
// address the user gives (Grafana, MCP).
std::string_view fixed_service_endpoint(Source source);

inline constexpr std::size_t kServiceEndpointLimit = 1'024;

// The configuration with its endpoint normalised, or the first broken
// rule's sentence. Source and permissions come back unchanged, their order
// included; a user-given endpoint keeps its own spelling, less the trailing
// slashes.
Result<Configuration> validate_service_configuration(Configuration configuration);

}  // namespace tessaline::service_connections
