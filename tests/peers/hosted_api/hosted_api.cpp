// g++ 12 reports a false -Wrestrict inside std::string concatenation at -O3
// (GCC bug 105329) and false -Wmaybe-uninitialized inside std::function
// under the sanitizers; the peer builds many strings and handlers that way.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tests/peers/hosted_api/hosted_api.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

#include "src/http_client.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;
// Login sets this name, logout clears it and cookie_value() looks for it. The three must agree or
// a signed-in client is not recognised.
constexpr const char* kCookieName = "quarrymint_session";

// Splits the header at semicolons and returns the first matching value: "a=1;
// quarrymint_session=s1-u" gives "s1-u". The prefix includes the equals sign, so a longer name
// that starts the same does not match. An empty value comes back as an empty string, not as
// nullopt.
std::optional<std::string> cookie_value(const httplib::Request& request) {
  const std::string cookies = request.get_header_value("Cookie");
  const std::string prefix = std::string(kCookieName) + "=";
  std::size_t start = 0;
  while (start < cookies.size()) {
    std::size_t end = cookies.find(';', start);
    // The last pair has no semicolon after it. Its end becomes the string's size, and start then
    // moves past that and ends the loop.
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    if (pair.starts_with(prefix)) return pair.substr(prefix.size());
    start = end + 1;
  }
  return std::nullopt;
}

// The headers the caller chose. Those httplib adds of the connection and the
// transfer's own framing do not count; the names compare without case.
std::size_t caller_header_count(const httplib::Request& request) {
  static constexpr std::array<const char*, 7> kNotCounted = {
      "REMOTE_ADDR", "REMOTE_PORT",    "LOCAL_ADDR",       "LOCAL_PORT",
      "Host",        "Content-Length", "Transfer-Encoding"};
  std::size_t count = request.headers.size();
  // Ten entries made up of the four address entries, Host and five others count as five. The names
  // differ from one another, so no entry is subtracted twice and the count cannot go below zero.
  for (const char* name : kNotCounted) count -= request.headers.count(name);
  return count;
}

// Login and the identity route share this view, so they describe an account in the same way. The
// password is left out.
json user_view(const Account& account) {
  return {{"user", {{"id", account.id}, {"email", account.email}}}};
}

}  // namespace

// The body's strings must be valid UTF-8, because dump() throws on anything else.
void reply(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void reply_cut_off(httplib::Response& response, std::string start) {
  response.status = 200;
  // The declared length must exceed what is sent, or the client would see a complete body. Ten
  // bytes are declared as 36, and the added 16 keeps this true for an empty start. It is worked
  // out before the lambda moves the string away.
  const std::size_t declared = start.size() * 2 + 16;
  response.set_content_provider(
      declared, "application/json",
      [start = std::move(start)](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write(start.data(), start.size());
        // Returning false tells httplib to give up on the transfer, so the connection ends short
        // of the declared length.
        return false;
      });
}

// Walks every entry because this multimap orders its names with regard to case, so a lookup for
// "accept" would miss "Accept".
std::size_t RecordedRequest::header_count(const std::string& name) const {
  std::size_t count = 0;
  for (const auto& [key, value] : headers) count += strcasecmp(key.c_str(), name.c_str()) == 0;
  return count;
}

// First means first in the map's order, not on the wire: names sort by their exact spelling, and
// equal spellings keep the order they were added in. An absent header and an empty one both give
// "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

// Everything is set up before a server thread exists. The built-in routes go in here, so whatever
// a test registers later is newer and wins.
Peer::Peer(Options options) : options_(std::move(options)) {
  // HTTPS needs both files; with either one empty this is a plain HTTP server.
  if (!options_.cert_file.empty() && !options_.key_file.empty()) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Without SO_REUSEPORT (cpp-httplib's default sets it), so a second peer
  // on the same fixed port, from any process, cannot share it and silently
  // answer for this one.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR lets a restarted peer bind its fixed port again while connections of the
    // previous run are still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  install_routes();
  read_kept_sign_ins();
}

Peer::~Peer() {
  // The handlers and the listen thread use this object, so the thread has to be joined before the
  // members go. Destroying a joinable std::thread would also terminate the program.
  stop();
}

bool Peer::start() {
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Cleared for a start after a stop(); if it stayed set, stall_if_asked() would return at once
    // and a stall would have no effect.
    stopping_ = false;
  }
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return false;
  } else {
    // The fixed port may be held by another test program for a while;
    // wait a bounded time for it.
    bool bound = false;
    // 1200 attempts with 100 ms between them wait about two minutes before start() gives up.
    for (int attempt = 0; attempt < 1'200 && !bound; ++attempt) {
      bound = server_->bind_to_port(options_.host, options_.port);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound) return false;
    port_ = options_.port;
  }
  // The socket is bound before the thread starts, so a failed bind returns with no thread to clean
  // up.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Bounded wait for the listen loop to take over the bound socket.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 500 steps of 10 ms, about five seconds. If the loop is still not
  // running, the result is false while the thread exists, and stop() or the destructor joins it.
  return server_->is_running();
}

// The order matters. Stalled requests are woken first, because the join would otherwise last as
// long as their stall. The flag is set under the mutex so that a thread about to wait cannot miss
// the wake-up. The joinable() test allows a second call, or one before start().
void Peer::stop() {
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    stopping_ = true;
  }
  stall_wake_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The port is 0 until start() has bound it, so the address is of use only after that.
std::string Peer::base_url() const {
  const bool https = !options_.cert_file.empty();
  return std::string(https ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

// Works while the server is running, since dispatch() reads the table under the same lock. It must
// not be called with state_mutex_ held, and std::regex throws on a malformed pattern.
void Peer::route(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  routes_.push_back(Route{method, std::regex(pattern), std::move(handler)});
}

// Records the request, picks the route under the lock and answers outside it. The handler is
// copied out of the table because a route() call made meanwhile may move the vector's elements.
void Peer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  std::smatch matches;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Recorded before the search, so requests() also holds those that end in a 404. The target
    // includes the query, while the match below uses the path without it.
    RecordedRequest recorded{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
    requests_.push_back(std::move(recorded));
    // Searched from the newest to the oldest, which is how a later registration overrides an
    // earlier one. Stopping at the first match also keeps its groups in matches.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && std::regex_match(request.path, matches, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) {
    const std::string unknown = request.method + " " + request.path;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      unknown_routes_.push_back(unknown);
    }
    // A route the product calls and this peer lacks would otherwise show
    // only as a 404 sentence somewhere in the desktop.
    if (options_.development)
      std::fprintf(stderr, "hosted_api: no route for %s\n", unknown.c_str());
    reply(response, 404, {{"error", "not_found"}});
    return;
  }
  // httplib hands handlers a const request; the groups of our own pattern
  // replace those of the catch-all one.
  const_cast<httplib::Request&>(request).matches = std::move(matches);
  // No lock is held here: handlers take state_mutex_ themselves, and it is not recursive.
  handler(request, response);
  ReplyHook reply_hook;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Read after the handler has run, so a hook set while it was answering already applies to this
    // reply. The 404 branch has returned by then and runs no reply hook.
    reply_hook = reply_hook_;
  }
  if (reply_hook) reply_hook(request, response);
}

void Peer::add_account(Account account) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  accounts_.push_back(std::move(account));
}

// Applies to requests that reach the stall after this call; one already waiting keeps the duration
// it began with.
void Peer::set_stall(std::chrono::milliseconds stall) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  stall_ = stall;
}

void Peer::set_garbage(bool garbage) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  garbage_ = garbage;
}

void Peer::set_request_hook(std::function<void(const httplib::Request&)> hook) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  hook_ = std::move(hook);
}

void Peer::set_reply_hook(ReplyHook hook) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  reply_hook_ = std::move(hook);
}

// A snapshot: later requests do not appear in a vector already returned.
std::vector<RecordedRequest> Peer::requests() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return requests_;
}

void Peer::clear_requests() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  requests_.clear();
}

std::vector<std::string> Peer::unknown_routes() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return unknown_routes_;
}

// Goes from cookie value to account id to account. A missing cookie, a revoked session and an id
// with no account all give nullopt, which the routes answer with 401. It takes the lock itself, so
// handlers call it before taking their own, and it returns a copy that stays valid afterwards.
std::optional<Account> Peer::signed_in_account(const httplib::Request& request) const {
  auto value = cookie_value(request);
  if (!value) return std::nullopt;
  std::lock_guard<std::mutex> hold(state_mutex_);
  auto session = sessions_.find(*value);
  if (session == sessions_.end()) return std::nullopt;
  for (const auto& account : accounts_) {
    if (account.id == session->second) return account;
  }
  return std::nullopt;
}

std::string Peer::issue_session(const std::string& account_id) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // The counter keeps values apart even for one account: the first two sign-ins of "u" give "s1-u"
  // and "s2-u".
  std::string value = "s" + std::to_string(next_session_++) + "-" + account_id;
  sessions_[value] = account_id;
  // Called inside the lock that covers the change, so the kept sign-ins match sessions_ as this
  // call left it.
  keep_sign_ins_locked();
  return value;
}

void Peer::revoke_all_sessions() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // The session counter is not reset, so sign-ins issued after this do not reuse the revoked
  // cookie values.
  sessions_.clear();
  keep_sign_ins_locked();
}

void Peer::stall_if_asked() {
  std::unique_lock<std::mutex> hold(state_mutex_);
  // The wait releases the mutex, so other requests and stop() can go on meanwhile. The predicate
  // ignores spurious wake-ups and ends the wait early once stopping_ is set.
  if (stall_.count() > 0) stall_wake_.wait_for(hold, stall_, [this] { return stopping_; });
}

// Works in two layers: a pre-routing step applies the header limit, stall, hook and garbage
// answer, then catch-all httplib routes pass everything else to dispatch(), which searches the
// peer's own table. That table is what lets routes be added or overridden at any time.
void Peer::install_routes() {
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // The same bound as the desktop's HTTP client: that many are taken.
        if (caller_header_count(request) > http_client::kMaxRequestHeaders) {
          // Refused here, the request reaches neither the hook nor dispatch(), so it does not show
          // up in requests().
          reply(response, 431, {{"error", "too_many_headers"}});
          return httplib::Server::HandlerResponse::Handled;
        }
        std::function<void(const httplib::Request&)> hook;
        bool garbage;
        {
          std::lock_guard<std::mutex> hold(state_mutex_);
          // Both settings are read before the stall, so a change made while this request waits
          // applies from the next one.
          hook = hook_;
          garbage = garbage_;
        }
        stall_if_asked();
        // Runs without the lock and before the route looks at the session, so a hook can revoke
        // sessions or add an account and this same request sees the change.
        if (hook) hook(request);
        if (garbage) {
          std::lock_guard<std::mutex> hold(state_mutex_);
          // This branch skips dispatch(), so it records the request itself. Headers and body are
          // left empty; httplib has not read the body at this point.
          requests_.push_back(RecordedRequest{request.method, request.target, {}, {}});
          response.status = 200;
          // The length is 2 + 6 + 8 = 16 bytes. The first two can never occur in UTF-8, so the
          // body fails as text as well as JSON.
          response.set_content(std::string("\xff\xfe<html>not json", 16), "application/json");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  auto dispatch_all = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server_->Get(".*", dispatch_all);
  server_->Post(".*", dispatch_all);
  server_->Put(".*", dispatch_all);
  server_->Patch(".*", dispatch_all);
  server_->Delete(".*", dispatch_all);
  server_->Options(".*", dispatch_all);

  route("POST", "/api/auth/login",
        [this](const httplib::Request& request, httplib::Response& response) {
          json body = json::parse(request.body, nullptr, false);
          // The body is not const, so indexing a missing member inserts a null. That is not a
          // string, and a login without an email or password gets a 400.
          if (!body.is_object() || !body["email"].is_string() || !body["password"].is_string())
            return reply(response, 400, {{"error", "invalid_request"}});
          std::optional<Account> match;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // The loop does not stop at a match, so of two accounts with the same email and
            // password the one added last signs in.
            for (const auto& account : accounts_) {
              if (account.email == body["email"] && account.password == body["password"])
                match = account;
            }
          }
          if (!match) return reply(response, 401, {{"error", "invalid_credentials"}});
          // issue_session() takes the lock itself, so it is called after the search's lock has
          // been released.
          const std::string value = issue_session(match->id);
          response.set_header("Set-Cookie", std::string(kCookieName) + "=" + value +
                                                "; Path=/; HttpOnly; SameSite=Lax");
          reply(response, 200, user_view(*match));
        });

  route("GET", "/api/auth/me",
        [this](const httplib::Request& request, httplib::Response& response) {
          auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          reply(response, 200, user_view(*account));
        });

  route("POST", "/api/auth/logout",
        [this](const httplib::Request& request, httplib::Response& response) {
          // Signing out without a cookie, or with an unknown one, still succeeds: there is nothing
          // to erase and the reply is the same.
          if (auto value = cookie_value(request)) {
            std::lock_guard<std::mutex> hold(state_mutex_);
            sessions_.erase(*value);
            keep_sign_ins_locked();
          }
          // Max-Age=0 makes the client drop its cookie. The path has to equal the one login set,
          // because a cookie is identified by its path as well as its name.
          response.set_header("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0");
          reply(response, 200, {{"ok", true}});
        });

  // The native sign-in operations: this stand-in has neither organization
  // nor Google sign-in configured.
  route("GET", "/api/auth/oidc/native/status",
        [](const httplib::Request&, httplib::Response& response) {
          reply(response, 200, {{"enabled", false}, {"linked", false}});
        });
  route("POST", "/api/auth/oidc/native/status",
        [](const httplib::Request&, httplib::Response& response) {
          reply(response, 200, {{"enabled", false}, {"linked", false}});
        });
  route("POST", "/api/auth/google/native/status",
        [](const httplib::Request&, httplib::Response& response) {
          reply(response, 200, {{"enabled", false}, {"linked", false}});
        });
  // No identity of either family is linked to the account, so unlinking
  // leaves it unlinked.
  for (const char* family : {"oidc", "google"}) {
    route("POST", std::string("/api/auth/") + family + "/native/unlink",
          [](const httplib::Request&, httplib::Response& response) {
            reply(response, 200, {{"linked", false}});
          });
  }

  // Workspace routes: the signed-in account's view of its workspace.
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";
  // The order of these calls counts where two of them register patterns for the same path, since
  // dispatch() tries the newest first.
  install_device_routes();
  install_policy_routes();
  install_terminal_routes();
  install_provider_routes();
  install_command_routes();
  install_batch_routes();
  install_runbook_prepare_routes();
  install_source_routes();
  install_consent_record_routes();
  install_consent_routes();

  // Which process answers, so a test that started this peer as a program
  // knows it reached its own.
  route("GET", "/api/test/pid", [](const httplib::Request&, httplib::Response& response) {
    reply(response, 200, {{"pid", static_cast<long>(::getpid())}});
  });

  route("GET", "/api/test/unknown-routes",
        [this](const httplib::Request&, httplib::Response& response) {
          reply(response, 200, {{"routes", unknown_routes()}});
        });

  // Fixed answers for the client's edge cases.
  route("GET", "/api/test/echo", [](const httplib::Request& request, httplib::Response& response) {
    json headers = json::object();
    // A header sent more than once keeps only the last value here, because each name is one key of
    // the JSON object.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    reply(response, 200,
          {{"method", request.method}, {"headers", headers}, {"body", request.body}});
  });
  route("POST", "/api/test/echo", [](const httplib::Request& request, httplib::Response& response) {
    // Multipart forms arrive parsed into files, not as a body.
    json files = json::object();
    // Files are keyed by form field name, so of several files under one field the last is shown.
    for (const auto& [name, file] : request.files) {
      files[name] = {{"filename", file.filename},
                     {"content_type", file.content_type},
                     {"content", file.content}};
    }
    reply(response, 200,
          {{"method", request.method},
           {"content_type", request.get_header_value("Content-Type")},
           {"body", request.body},
           {"files", files}});
  });
  route("GET", R"(/api/test/status/(\d+))",
        [](const httplib::Request& request, httplib::Response& response) {
          // The pattern admits digits only, so stoi always has a number to read.
          // "/api/test/status/302?location=/x" answers 302 with that Location header.
          response.status = std::stoi(request.matches[1]);
          if (request.has_param("body"))
            response.set_content(request.get_param_value("body"), "application/json");
          if (request.has_param("location"))
            response.set_header("Location", request.get_param_value("location"));
          if (request.has_param("set_cookie"))
            response.set_header("Set-Cookie", request.get_param_value("set_cookie"));
        });
  // n bytes of "a" (a JSON-free body of exact size).
  route("GET", "/api/test/bytes", [](const httplib::Request& request, httplib::Response& response) {
    // The parameter is required: stoul throws on the empty string an absent one gives.
    const std::size_t n = std::stoul(request.get_param_value("n"));
    const int status =
        request.has_param("status") ? std::stoi(request.get_param_value("status")) : 200;
    response.status = status;
    if (request.has_param("chunked")) {
      // A chunked reply states no length, so the client has to count the bytes itself. The lambda
      // holds n by value because httplib calls it after this handler has returned.
      response.set_chunked_content_provider(
          "text/plain", [n](size_t offset, httplib::DataSink& sink) {
            if (offset >= n) {
              sink.done();
              return true;
            }
            // For n = 5000 the chunks are 4096 and 904 bytes; the next call finds offset at 5000
            // and finishes the body.
            std::string chunk(std::min<std::size_t>(4096, n - offset), 'a');
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    response.set_content(std::string(n, 'a'), "text/plain");
  });
  // The body given in hex, with the content type given.
  route("GET", "/api/test/raw", [](const httplib::Request& request, httplib::Response& response) {
    const std::string hex = request.get_param_value("hex");
    std::string bytes;
    // Takes two digits at a time, so "4142" gives the bytes "AB". The bound i + 1 leaves out a
    // single digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const int status =
        request.has_param("status") ? std::stoi(request.get_param_value("status")) : 200;
    response.status = status;
    if (request.has_param("type"))
      response.set_content(bytes, request.get_param_value("type").c_str());
    else
      response.body = bytes;
    // Parameters starting with "h_" become reply headers: "h_X-Test=1" adds "X-Test: 1". Both
    // containers are multimaps, so repeating a parameter sends the header repeatedly.
    for (const auto& [name, value] : request.params) {
      if (name.starts_with("h_")) response.headers.emplace(name.substr(2), value);
    }
  });
}

}  // namespace tessaline::test_support::hosted_api
