/*
 * Plays an MCP server over HTTPS whose replies follow a script. post() reads the JSON-RPC method,
 * logs the request and copies the script under the mutex, then builds the result; answer() sends
 * it as plain JSON or as an event stream. DELETE is only logged and accepted. start() sets the
 * port that connect_to() reports, and stop() raises a flag that held-open streams poll, so that
 * the listen thread can be joined.
 */
#include "tests/peers/mcp/mcp.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace tessaline::test_support::mcp {
namespace {

using nlohmann::ordered_json;

// The reply id is fixed at 1, and at 2 in tool_list_result(), not taken from the request, so a
// client under test has to number its calls that way.
ordered_json initialize_result(const Script& script) {
  ordered_json result = {{"capabilities", {{"tools", ordered_json::object()}}},
                         {"serverInfo", {{"name", "scripted-mcp"}, {"version", "0.1.0"}}}};
  if (!script.protocol_version.empty()) result["protocolVersion"] = script.protocol_version;
  ordered_json reply = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}};
  // Adds the key with a null value; a reader that only tests whether "error" is present would take
  // this success for a failure.
  if (script.initialize_error_null) reply["error"] = nullptr;
  return reply;
}

ordered_json tool_list_result(const Script& script) {
  ordered_json tools = ordered_json::array();
  for (int i = 0; i < script.tool_count; ++i) {
    ordered_json tool = {{"name", "tool-" + std::to_string(i + 1)},
                         {"description", "Scripted tool"},
                         {"inputSchema", {{"type", "object"}}}};
    // Names count from 1 but this index from 0: with three tools and an index of 1 the names are
    // "tool-1", the number 1 and "tool-3". The default of -1 matches none.
    if (i == script.numeric_name_at) tool["name"] = i;
    tools.push_back(tool);
  }
  ordered_json result = {{"tools", tools}};
  // The request's cursor is not read, so asking for the next page brings the same list and cursor
  // again.
  if (script.catalog_cursor) result["nextCursor"] = "page-2";
  return {{"jsonrpc", "2.0"}, {"id", 2}, {"result", result}};
}

// The data has to be a single line, as a line break would end the field; dump() without
// indentation gives that.
std::string event(const std::string& data) {
  return "event: message\r\ndata: " + data + "\r\n\r\n";
}

}  // namespace

std::string Logged::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

bool Logged::has_header(const std::string& name) const {
  return headers.find(name) != headers.end();
}

Peer::Peer(const std::string& cert_file, const std::string& key_file)
    : server_(cert_file.c_str(), key_file.c_str()) {
  server_.Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
    post(request, response);
  });
  server_.Delete("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> hold(mutex_);
    Logged logged{"DELETE", "", {}, request.body};
    logged.headers = request.headers;
    log_.push_back(std::move(logged));
    response.status = 200;
  });
}

Peer::~Peer() {
  stop();
}

bool Peer::start() {
  // Cleared before the server listens, or a peer started again after stop() would not hold its
  // streams open.
  stopping_ = false;
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

void Peer::stop() {
  // Set before the join: a held stream sees it within about 10 ms, where the join could otherwise
  // wait out its 30 s.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Maps kMcpHost on port 443 to the bound loopback port, so the URL from endpoint() needs no port.
// Of use only after start().
std::string Peer::connect_to() const {
  return std::string(kMcpHost) + ":443:127.0.0.1:" + std::to_string(port_);
}

void Peer::set_script(Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_ = std::move(script);
}

std::vector<Logged> Peer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void Peer::clear_requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.clear();
}

void Peer::post(const httplib::Request& request, httplib::Response& response) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // Malformed JSON, a batch array or a method that is no string all give "", which is logged as
  // such and answered with 400.
  const std::string rpc = body.is_object() && body.contains("method") && body["method"].is_string()
                              ? body["method"].get<std::string>()
                              : "";
  Script script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Logged logged{"POST", rpc, {}, request.body};
    logged.headers = request.headers;
    log_.push_back(std::move(logged));
    script = script_;
  }
  if (rpc == "initialize") {
    if (script.session_id) response.set_header("mcp-session-id", kSessionId);
    answer(response, script, initialize_result(script).dump(), true);
  } else if (rpc == "notifications/initialized") {
    response.status = script.notification_status;
  } else if (rpc == "tools/list") {
    // This reply goes out as plain JSON even when the script asks for an event stream.
    if (script.oversized_catalog) {
      ordered_json reply = tool_list_result(script);
      std::string text = reply.dump();
      text.insert(text.size() - 1, ",\"pad\":\"" + std::string(262'145, 'x') + "\"");
      // The padding alone is as long as the limit, so this always shortens the text. It cuts
      // inside the "pad" string, which leaves a body of exact size but incomplete JSON.
      text.resize(262'145);
      response.set_content(text, "application/json");
      return;
    }
    answer(response, script, tool_list_result(script).dump(), false);
  } else {
    response.status = 400;
    response.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600}})",
                         "application/json");
  }
}

void Peer::answer(httplib::Response& response, const Script& script, const std::string& message,
                  bool initialize) {
  // A plain answer has no place for the server's own request or for holding the stream, so those
  // settings count for event streams only.
  if (!script.event_stream) {
    response.set_content(message, "application/json");
    return;
  }
  std::string stream;
  if (initialize && script.server_request_first)
    stream += event(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})");
  // Precedes the answer in every stream, so a client has to read on until the message with its own
  // id.
  stream += event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  stream += event(message);
  auto text = std::make_shared<std::string>(std::move(stream));
  const bool hold_open = script.hold_stream_open;
  response.set_chunked_content_provider(
      "text/event-stream", [this, text, hold_open](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes already sent, so the text goes out first and a later
        // call reaches the hold below.
        if (offset < text->size()) return sink.write(text->data() + offset, text->size() - offset);
        // Held open: at most 30 s, or until the peer stops or the client goes.
        for (int i = 0; hold_open && i < 3'000 && !stopping_ && sink.is_writable(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink.done();
        return true;
      });
}

}  // namespace tessaline::test_support::mcp
