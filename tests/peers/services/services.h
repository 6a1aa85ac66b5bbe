// A loopback HTTPS stand-in for the outside services a connection reaches,
// answering under their real host names (api.github.com, www.googleapis.com,
// api.x.ai, api.clickup.com and a Grafana host) through one multi-name test
// leaf: the verification, listing and create/rename/delete routes with
// plausible answers, any of which a test can replace by an exact scripted
// reply (a status, a body, a content type, headers, chunked without a
// length). Every request is logged with the host it named.
//
// Thread-safe: handlers run on the server's threads; the script and the log
// and the request hook are guarded by one leaf mutex; the hook runs
// outside it.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::test_support::services {

inline constexpr const char* kGitHubHost = "api.github.com";
inline constexpr const char* kGoogleApisHost = "www.googleapis.com";
inline constexpr const char* kXaiHost = "api.x.ai";
inline constexpr const char* kClickUpHost = "api.clickup.com";
inline constexpr const char* kGrafanaHost = "grafana.example.test";

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // no Content-Length; the body in 64 KiB chunks
};

struct Logged {
  std::string method;
  std::string host;          // without a port
  std::string target;        // path with the query, as sent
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
  // "host:443:127.0.0.1:<port>" for each host this peer answers.
  std::vector<std::string> connect_to() const;

  // Replaces the answer to `method` of `host` + `target` (path and query
  // exactly as sent).
  void script(const std::string& method, const std::string& host, const std::string& target,
              Reply reply);
  // Back to the route's default answer.
  void unscript(const std::string& method, const std::string& host, const std::string& target);
  std::vector<Logged> requests() const;
  std::vector<Logged> requests_to(const std::string& host) const;
  // Called with each request as it arrives, before it is answered, on the
  // server's thread (an account change while a request runs).
  void set_request_hook(std::function<void(const Logged&)> hook);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::SSLServer server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  mutable std::mutex mutex_;               // guards scripted_ and log_; a leaf lock
  std::map<std::string, Reply> scripted_;  // "METHOD host target"
  std::vector<Logged> log_;
  std::function<void(const Logged&)> hook_;
};

// The default answer of a route, or nothing (404).
std::optional<Reply> default_reply(const std::string& method, const std::string& host,
                                   const std::string& path);

}  // namespace tessaline::test_support::services
