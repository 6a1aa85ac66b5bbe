// g++ 12 reports a false -Wmaybe-uninitialized inside std::function under the
// sanitizers (in the std::regex cpp-httplib builds for every route).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tests/peers/services/services.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

namespace tessaline::test_support::services {
namespace {

using nlohmann::json;

// Answers HTTPS requests on a loopback port in place of several outside services, told apart by
// the Host header without its port. Peer::handle logs each request, looks for a scripted reply and
// copies the hook under one lock, then runs the hook and, when nothing was scripted, asks
// default_reply, which hands the path to the route function of that host. A route function returns
// nothing for a method and path it does not know, and handle turns that into a 404. start() must
// have succeeded before connect_to() gives usable entries, because it sets the port.
std::string host_of(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

Reply ok(json body) {
  return Reply{200, body.dump(), "application/json", {}, false};
}

// Counts from 1, so a count of 3 calls make with 1, 2 and 3 and the ids in the listing start at 1.
json numbered(int count, const std::function<json(int)>& make) {
  json array = json::array();
  for (int i = 1; i <= count; ++i) array.push_back(make(i));
  return array;
}

// Takes the path without its query, so "/user/repos?page=2" gets the same three repositories as
// "/user/repos". A test of paging has to script each page.
std::optional<Reply> github(const std::string& method, const std::string& path) {
  // Built once and then only read, so the server's threads can share it. regex_match must cover
  // the whole path: "/repos/ada/x" matches, "/repos/ada/x/issues" does not.
  static const std::regex repo("/repos/[^/]+/[^/]+");
  if (method == "GET" && path == "/user") return ok({{"login", "ada"}, {"id", 583231}});
  if (method == "GET" && path == "/user/repos")
    return ok(numbered(3, [](int i) {
      return json{{"id", i}, {"full_name", "ada/repo-" + std::to_string(i)}};
    }));
  if (method == "POST" && path == "/user/repos")
    return Reply{201, json{{"id", 99}, {"full_name", "ada/new"}}.dump(), "application/json", {}};
  // One condition covers two methods: DELETE gives 204 with an empty body, and PATCH gives the
  // fixed id 7 whichever repository the path names.
  if ((method == "PATCH" || method == "DELETE") && std::regex_match(path, repo))
    return method == "DELETE" ? Reply{204, "", "application/json", {}} : ok({{"id", 7}});
  return std::nullopt;
}

std::optional<Reply> drive(const std::string& method, const std::string& path) {
  static const std::regex file("/drive/v3/files/[^/]+");
  if (method == "GET" && path == "/drive/v3/about") return ok({{"user", {{"displayName", "Ada"}}}});
  if (method == "GET" && path == "/drive/v3/files")
    return ok({{"files", numbered(2, [](int i) {
                  return json{{"id", "file-" + std::to_string(i)},
                              {"name", "Doc " + std::to_string(i)},
                              {"mimeType", "text/plain"}};
                })}});
  if (method == "POST" && path == "/drive/v3/files") return ok({{"id", "folder-1"}});
  if ((method == "PATCH" || method == "DELETE") && std::regex_match(path, file))
    return method == "DELETE" ? Reply{204, "", "application/json", {}} : ok({{"id", "file-1"}});
  return std::nullopt;
}

std::optional<Reply> xai(const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/v1/models")
    return ok(
        {{"object", "list"},
         {"data", json::array({{{"id", "grok-4"}}, {{"id", "grok-3"}}, {{"id", "grok-3-mini"}}})}});
  return std::nullopt;
}

// Nothing is stored between requests: reading a dashboard gives uid "abc" for any uid in the path,
// also after a create or a delete.
std::optional<Reply> grafana(const std::string& method, const std::string& path) {
  static const std::regex dashboard("/api/dashboards/uid/[^/]+");
  if (method == "GET" && path == "/api/org") return ok({{"id", 1}, {"name", "Main Org."}});
  if (method == "GET" && path == "/api/search")
    return ok(json::array(
        {{{"uid", "abc"}, {"title", "Latency"}}, {{"uid", "def"}, {"title", "Errors"}}}));
  if (method == "POST" && path == "/api/dashboards/db")
    return ok({{"status", "success"}, {"uid", "new-uid"}, {"version", 1}});
  if (method == "GET" && std::regex_match(path, dashboard))
    return ok({{"dashboard", {{"uid", "abc"}, {"title", "Latency"}, {"version", 4}}},
               {"meta", {{"folderUid", ""}}}});
  if (method == "DELETE" && std::regex_match(path, dashboard)) return ok({{"title", "Latency"}});
  return std::nullopt;
}

std::optional<Reply> clickup(const std::string& method, const std::string& path) {
  static const std::regex list_task("/api/v2/list/[^/]+/task");
  static const std::regex task("/api/v2/task/[^/]+");
  if (method == "GET" && path == "/api/v2/team")
    return ok({{"teams", json::array({{{"id", "9001"}, {"name", "Ops"}}})}});
  // The list id and the task id may be any text without a slash; the created task is "t-1" in
  // every list.
  if (method == "POST" && std::regex_match(path, list_task)) return ok({{"id", "t-1"}});
  if ((method == "PUT" || method == "DELETE") && std::regex_match(path, task))
    return method == "DELETE" ? Reply{204, "", "application/json", {}} : ok({{"id", "t-1"}});
  return std::nullopt;
}

}  // namespace

std::string Logged::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Tells a header sent with an empty value from one that was not sent; header() returns an empty
// string for both.
bool Logged::has_header(const std::string& name) const {
  return headers.find(name) != headers.end();
}

// Hosts are compared exactly, case included, so a Host header in capitals finds no service and
// ends as a 404.
std::optional<Reply> default_reply(const std::string& method, const std::string& host,
                                   const std::string& path) {
  if (host == kGitHubHost) return github(method, path);
  if (host == kGoogleApisHost) return drive(method, path);
  if (host == kXaiHost) return xai(method, path);
  if (host == kGrafanaHost) return grafana(method, path);
  if (host == kClickUpHost) return clickup(method, path);
  return std::nullopt;
}

Peer::Peer(const std::string& cert_file, const std::string& key_file)
    : server_(cert_file.c_str(), key_file.c_str()) {
  // The routes keep this pointer for the life of the server, so the Peer must stay at one address;
  // its deleted copy operations see to that.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // One pattern takes every path, so an unknown route still reaches handle and is logged before
  // its 404.
  const std::string any = ".*";
  server_.Get(any, handler);
  server_.Post(any, handler);
  server_.Put(any, handler);
  server_.Patch(any, handler);
  server_.Delete(any, handler);
}

// A std::thread destroyed while joinable ends the program, so the listen loop is stopped and
// joined first, also when a test leaves early.
Peer::~Peer() {
  stop();
}

bool Peer::start() {
  // Binding happens on the caller's thread, so the port is known before the listen loop starts and
  // a failed bind is reported without a thread to clean up.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most 500 times 10 ms, about 5 seconds, for the loop to run, so that a test does not
  // connect too early.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

void Peer::stop() {
  server_.stop();
  // The check makes a second stop() harmless, such as the destructor's after an explicit one, and
  // covers a peer that was never started.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Peer::connect_to() const {
  std::vector<std::string> out;
  for (const char* host : {kGitHubHost, kGoogleApisHost, kXaiHost, kClickUpHost, kGrafanaHost})
    out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void Peer::script(const std::string& method, const std::string& host, const std::string& target,
                  Reply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The key includes the query, so a script for "/user/repos" leaves "/user/repos?page=2" on its
  // default. The reply stays for every later match until it is replaced or unscripted.
  scripted_[method + " " + host + " " + target] = std::move(reply);
}

void Peer::unscript(const std::string& method, const std::string& host, const std::string& target) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_.erase(method + " " + host + " " + target);
}

std::vector<Logged> Peer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

std::vector<Logged> Peer::requests_to(const std::string& host) const {
  std::vector<Logged> out;
  // requests() locks and returns a copy, so moving entries out leaves the log whole. Taking the
  // mutex here as well would deadlock, as it is not recursive.
  for (Logged& logged : requests())
    if (logged.host == host) out.push_back(std::move(logged));
  return out;
}

// An empty function removes the hook. A request that has already copied the old one still runs it.
void Peer::set_request_hook(std::function<void(const Logged&)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hook_ = std::move(hook);
}

void Peer::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string host = host_of(request);
  std::optional<Reply> reply;
  std::function<void(const Logged&)> hook;
  Logged logged{request.method, host, request.target, {}, request.body};
  logged.headers = request.headers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    log_.push_back(logged);
    auto found = scripted_.find(request.method + " " + host + " " + request.target);
    // Copied, not referenced, because script() or unscript() may change the map once the lock is
    // released.
    if (found != scripted_.end()) reply = found->second;
    hook = hook_;
  }
  // Running without the lock lets the hook call script() or requests() on this peer. A reply it
  // scripts for this same route counts from the next request, since the lookup is already done.
  if (hook) hook(logged);
  if (!reply) reply = default_reply(request.method, host, request.path);
  if (!reply) {
    response.status = 404;
    response.set_content(R"({"message":"Not Found"})", "application/json");
    return;
  }
  response.status = reply->status;
  for (const auto& [name, value] : reply->headers) response.set_header(name, value);
  if (reply->chunked) {
    // The provider runs after this function has returned, so the body needs shared ownership that
    // outlives the local reply.
    auto body = std::make_shared<std::string>(std::move(reply->body));
    response.set_chunked_content_provider(
        reply->content_type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          // A body of 150,000 bytes goes out as 65,536, 65,536 and 18,928 bytes; the next call
          // finds the offset at the end and finishes. An empty body finishes on the first call.
          const std::size_t length = std::min<std::size_t>(65'536, body->size() - offset);
          return sink.write(body->data() + offset, length);
        });
    return;
  }
  if (!reply->body.empty() || !reply->content_type.empty())
    response.set_content(reply->body, reply->content_type);
}

}  // namespace tessaline::test_support::services
