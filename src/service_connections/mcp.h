// The MCP client of an `mcp` service connection: JSON-RPC 2.0 over the
// Streamable HTTP transport, used only to verify the connection and list the
// server's tools. One run initialises a session (offering "2025-06-18",
// accepting "2025-03-26" and "2024-11-05" too), sends the initialized
// notification, asks for the tool list once, closes the session when the
// server gave it an id and ends. No tool is ever called and nothing of the
// session outlives the run.
//
// A run blocks on the network; its requests go out one after another.
// Stateless between runs; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/service_connections/http.h"
#include "src/service_connections/records.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kMcpOfferedVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 3> kMcpAcceptedVersions = {"2025-06-18", "2025-03-26",
                                                                         "2024-11-05"};
inline constexpr std::chrono::seconds kMcpCloseTimeout{3};

// What one run carries from step to step.
struct McpSession {
  std::string endpoint;                    // every request's URL, unchanged
  SecretString authorization;              // "Bearer " + credential
  std::string protocol_version;            // the server's choice; empty until accepted
  std::optional<SecretString> session_id;  // "mcp-session-id", as received
};

// The POST of one JSON-RPC message with the Authorization, Accept and
// Content-Type headers; the caller adds the version and session headers.
http_client::Request build_mcp_post(const ServiceClient& client, std::string_view endpoint,
                                    std::string_view authorization, const Json& message);

// The tool names (first 50, cleaned; none when `listing` is off) or the
// run's sentence. The session close's outcome is never reported.
Result<std::vector<std::string>> run_mcp_listing(const ServiceClient& client,
                                                 const Configuration& configuration,
                                                 std::string_view credential, bool listing);

}  // namespace tessaline::service_connections
