/*
 * Runs one short MCP session: initialize, the initialized notification, the tool list and, if the
 * server issued a session id, a close. run_mcp_listing negotiates and fills an McpSession, from
 * which the later requests take their address, credential, version and id. Each step needs the one
 * before it to succeed, and its failure ends the run with a sentence naming that step. With all
 * timeouts used up, the requests take at most 20 + 20 + 20 + 3 = 63 seconds.
 */
#include "src/service_connections/mcp.h"

#include <algorithm>
#include <utility>

#include "src/service_connections/items.h"

namespace tessaline::service_connections {
namespace {

constexpr std::string_view kUnreachable = "MCP server unreachable.";
constexpr std::string_view kInitializationRefused =
    "MCP server did not confirm initialization over Streamable HTTP.";
constexpr std::string_view kVersionMissing = "MCP protocol version missing.";
constexpr std::string_view kVersionUnsupported = "Unsupported MCP protocol version.";
constexpr std::string_view kSessionUnavailable = "MCP session unavailable.";
constexpr std::string_view kSessionInitializationFailed = "MCP session initialization failed.";
constexpr std::string_view kCatalogUnavailable = "MCP tool catalog unavailable.";
constexpr std::string_view kCatalogRefused = "MCP server did not confirm a tool catalog.";

Json initialize_request() {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", std::string(kMcpOfferedVersion)},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "Tessaline"}, {"version", "1.0.0"}}}}}};
}

Json initialized_notification() {
  return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

Json tool_list_request() {
  return Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}};
}

// Only a JSON integer matches, so the text "1" and the number 1.0 are refused. Unsigned values are
// compared as unsigned, because a huge id read as a signed number could turn negative.
bool integer_equal(const Json& message, std::uint64_t expected) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return false;
  return id->is_number_unsigned() ? id->get<std::uint64_t>() == expected
                                  : id->get<std::int64_t>() == static_cast<std::int64_t>(expected);
}

// Gives null alike for a missing result, a result that is not an object and a missing member. The
// pointer refers into `message`, which has to outlive it.
const Json* result_member(const Json& message, std::string_view name) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return nullptr;
  auto member = result->find(name);
  return member == result->end() ? nullptr : &*member;
}

bool has_error(const Json& message) {
  return message.contains("error");
}

// A reply whose body is never read: the status is all that counts.
class HeadOnly final : public http_client::BodySink {
 public:
  // Returning false declines the body as soon as the head is in; callers take the status from the
  // Outcome.
  bool on_head(const http_client::ResponseHead&) override { return false; }
  bool on_chunk(std::span<const std::uint8_t>) override { return false; }
};

// The notification, tool list and close carry the negotiated version and
// the session, when there is one.
void add_session_headers(http_client::Request& request, const McpSession& session) {
  request.headers.emplace_back("MCP-Protocol-Version", session.protocol_version);
  if (session.session_id)
    request.headers.emplace_back("Mcp-Session-Id", session.session_id->view());
}

// Covers the steps that need an accepted version. It returns early on failure and leaves the
// closing to its caller, so no exit in here has to deal with it.
Result<std::vector<std::string>> list_after_initialization(const ServiceClient& client,
                                                           const McpSession& session,
                                                           bool listing) {
  // A run given up between two requests sends nothing more and reports the sentence of the step it
  // would have started next.
  if (client.abandoned()) return fail(std::string(kSessionUnavailable));
  http_client::Request notification = build_mcp_post(
      client, session.endpoint, session.authorization.view(), initialized_notification());
  add_session_headers(notification, session);
  HeadOnly ignore_body;
  const http_client::Outcome delivered = client.send(notification, ignore_body);
  if (!delivered.head) return fail(std::string(kSessionUnavailable));
  // The notification has no id and so gets no JSON-RPC answer; any status from 200 to 299 counts
  // as delivery.
  if (delivered.head->status < 200 || delivered.head->status > 299)
    return fail(std::string(kSessionInitializationFailed));

  if (client.abandoned()) return fail(std::string(kCatalogUnavailable));
  http_client::Request tools =
      build_mcp_post(client, session.endpoint, session.authorization.view(), tool_list_request());
  add_session_headers(tools, session);
  ServiceExchange reply = read_service_response(client, tools);
  if (!reply.head) return fail(std::string(kCatalogUnavailable));
  const Json catalog = TRY(std::move(reply.value));
  // The lookup may run before the object test below: find on a value that is not an object gives
  // end(), which leads to a null list.
  const Json* list = result_member(catalog, "tools");
  // Id 2 ties the answer to tool_list_request. A message holding both a tools array and an "error"
  // member is still refused.
  if (!catalog.is_object() || !integer_equal(catalog, 2) || !list || !list->is_array() ||
      has_error(catalog)) {
    return fail(std::string(kCatalogRefused));
  }
  // Verification alone still fetches and checks the catalog, so an empty list here does not mean
  // that the server has no tools.
  if (!listing) return std::vector<std::string>{};
  return list_text_items(*list, "name");
}

void close_session(const ServiceClient& client, const McpSession& session) {
  http_client::Request close = client.request("DELETE", session.endpoint);
  // Replaces the default 20 seconds, so a server slow to close delays a finished run by 3 seconds
  // at most.
  close.total_timeout = kMcpCloseTimeout;
  close.headers.emplace_back("Authorization", session.authorization.view());
  if (session.session_id) close.headers.emplace_back("Mcp-Session-Id", session.session_id->view());
  close.headers.emplace_back("MCP-Protocol-Version", session.protocol_version);
  HeadOnly ignore_body;
  (void)client.send(close, ignore_body);
}

}  // namespace

// Inserting at position 1 relies on ServiceClient::request adding User-Agent first and Accept
// second. The result is User-Agent, Authorization, Accept, Content-Type, followed by whatever the
// caller appends.
http_client::Request build_mcp_post(const ServiceClient& client, std::string_view endpoint,
                                    std::string_view authorization, const Json& message) {
  http_client::Request request =
      client.request("POST", std::string(endpoint), "application/json, text/event-stream");
  // After the user agent, before Accept: the order the transport lists.
  request.headers.insert(request.headers.begin() + 1,
                         http_client::Header("Authorization", authorization));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = message.dump();
  return request;
}

Result<std::vector<std::string>> run_mcp_listing(const ServiceClient& client,
                                                 const Configuration& configuration,
                                                 std::string_view credential, bool listing) {
  McpSession session;
  session.endpoint = configuration.endpoint;
  session.authorization = TRY(bearer_header_value(credential));

  // This request has no version or session header, because neither value exists until the server
  // has replied.
  const http_client::Request initialize =
      build_mcp_post(client, session.endpoint, session.authorization.view(), initialize_request());
  ServiceExchange reply = read_service_response(client, initialize);
  if (!reply.head) return fail(std::string(kUnreachable));
  if (std::optional<std::string_view> id = first_header(*reply.head, "mcp-session-id"))
    session.session_id.emplace(*id);
  const Json initialized = TRY(std::move(reply.value));
  const Json* server_info = result_member(initialized, "serverInfo");
  // Id 1 matches initialize_request. The serverInfo object is required as evidence of a real
  // initialize result, though its content is not used.
  if (!initialized.is_object() || !integer_equal(initialized, 1) || !server_info ||
      !server_info->is_object() || has_error(initialized)) {
    return fail(std::string(kInitializationRefused));
  }
  const Json* version = result_member(initialized, "protocolVersion");
  if (!version || !version->is_string()) return fail(std::string(kVersionMissing));
  const std::string& chosen = version->get_ref<const std::string&>();
  // The server may choose an older version than the one offered: "2024-11-05" in reply to
  // "2025-06-18" is accepted, and the later requests then carry "2024-11-05".
  if (std::ranges::find(kMcpAcceptedVersions, chosen) == kMcpAcceptedVersions.end())
    return fail(std::string(kVersionUnsupported));
  session.protocol_version = chosen;

  // The result is kept rather than unwrapped with TRY, so the session is closed after a failed
  // listing as well as after a good one. An abandoned run skips the close, since it may send
  // nothing more.
  Result<std::vector<std::string>> result = list_after_initialization(client, session, listing);
  if (session.session_id && !client.abandoned()) close_session(client, session);
  return result;
}

}  // namespace tessaline::service_connections
