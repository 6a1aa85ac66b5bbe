// A scripted MCP server on loopback over HTTPS (Streamable HTTP on POST and
// DELETE of "/mcp"): it answers initialize, the initialized notification and
// tools/list as its script says (a plain JSON or an event-stream answer, a
// request of its own first, a chosen protocol version, with or without a
// session id, a refused notification, any number of tools, an oversized
// catalog, a stream held open after the answer) and logs every request.
//
// Thread-safe: handlers run on the server's threads; the script and the log
// are guarded by one leaf mutex.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::test_support::mcp {

inline constexpr const char* kMcpHost = "mcp.example.test";

struct Script {
  bool event_stream = false;                    // answers as text/event-stream
  bool server_request_first = false;            // a "ping" request with an id before the answer
  bool hold_stream_open = false;                // the event stream stays open after the answer
  std::string protocol_version = "2025-06-18";  // empty: none in the result
  bool session_id = true;                       // "mcp-session-id" on the initialize reply
  bool initialize_error_null = false;           // "error": null beside the result
  int notification_status = 202;
  int tool_count = 3;
  int numeric_name_at = -1;        // the tool at this index has a numeric name
  bool oversized_catalog = false;  // a tools/list body of 262,145 bytes
  bool catalog_cursor = false;     // "nextCursor" in the tools/list result
};

struct Logged {
  std::string method;
  std::string rpc_method;    // the JSON-RPC "method" of a POST body
  httplib::Headers headers;  // names compared without case
  std::string body;

  std::string header(const std::string& name) const;  // first value or ""
  bool has_header(const std::string& name) const;
};

class Peer {
 public:
  Peer(const std::string& cert_file, const std::string& key_file);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool start();  // on 127.0.0.1 with a free port
  void stop();
  int port() const { return port_; }
  std::string connect_to() const;  // "mcp.example.test:443:127.0.0.1:<port>"
  std::string endpoint() const { return std::string("https://") + kMcpHost + "/mcp"; }

  void set_script(Script script);
  std::vector<Logged> requests() const;
  void clear_requests();

  static constexpr const char* kSessionId = "sess-4f1c";

 private:
  void post(const httplib::Request& request, httplib::Response& response);
  void answer(httplib::Response& response, const Script& script, const std::string& message,
              bool initialize);

  httplib::SSLServer server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  std::atomic<bool> stopping_{false};  // ends held-open streams
  mutable std::mutex mutex_;           // guards script_ and log_; a leaf lock
  Script script_;
  std::vector<Logged> log_;
};

}  // namespace tessaline::test_support::mcp
