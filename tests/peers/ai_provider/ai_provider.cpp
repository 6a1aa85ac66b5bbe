/*
 * Answers HTTPS requests from a script that the test can swap at run time. GET and POST requests
 * to any path go through one handler, which logs the request and copies the script under the
 * mutex, then picks the answer by method, path and Host header with the mutex released. start()
 * binds the port before it starts the listen thread, so connect_to() is useful only after it has
 * succeeded. stop() ends any silence, then the server, then joins the thread.
 */
#include "tests/peers/ai_provider/ai_provider.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace tessaline::test_support::ai_provider {
namespace {

using nlohmann::ordered_json;

// The port is cut off so that the result compares equal to the host constants:
// "api.openai.com:443" gives "api.openai.com". A request without the header gives an empty string.
std::string host_of(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  const auto colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

// The answer text sits at choices[0].message.content. The extra braces round the choice make the
// JSON library build an array of one object.
std::string completion(const std::string& answer) {
  return ordered_json{{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"model", "served-model"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", answer}}},
                         {"finish_reason", "stop"}}}}}
      .dump();
}

// In this form the text sits at content[0].text, inside an array of one typed block.
std::string message(const std::string& answer) {
  return ordered_json{{"id", "msg_1"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", "served-model"},
                      {"content", {{{"type", "text"}, {"text", answer}}}},
                      {"stop_reason", "end_turn"}}
      .dump();
}

}  // namespace

Peer::Peer(const std::string& cert_file, const std::string& key_file)
    : server_(cert_file.c_str(), key_file.c_str()) {
  // The handler captures this, so the server must have stopped before the Peer goes away; the
  // destructor sees to that.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
}

// Destroying a thread that is still joinable terminates the program, so the join in stop() has to
// happen here even if the test never called it.
Peer::~Peer() {
  stop();
}

bool Peer::start() {
  // The hold is reset before the listener exists, so no request can meet it in the state stop()
  // left behind.
  hold_.restart();
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most 500 times 10 ms, about five seconds. If the server is still not running then,
  // start() returns false with the thread left for stop() to join.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

// The hold ends first, because a handler waiting in it would keep the listen loop, and with it the
// join, from finishing. A second call finds nothing to join, so stopping by hand before
// destruction is fine.
void Peer::stop() {
  hold_.stop();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> Peer::connect_to() const {
  std::vector<std::string> out;
  for (const char* host : {kOpenAiHost, kAnthropicHost, kXaiHost})
    out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

// Applies to requests that arrive afterwards; one already being handled keeps the copy it took.
void Peer::set_script(Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_ = std::move(script);
}

std::vector<Logged> Peer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void Peer::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string host = host_of(request);
  Script script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The target keeps the query string, which the path lacks, so a test can read "after_id" from
    // the log.
    std::string target = request.target.empty() ? request.path : request.target;
    Logged logged{request.method, host, target, request.headers, request.body};
    log_.push_back(std::move(logged));
    // Copied so that the wait and the answer run without the mutex; a silent request would
    // otherwise block set_script() and requests().
    script = script_;
  }
  // The request is already logged at this point, so a test can inspect it while it is held. Its
  // script was copied before the wait, so a script set during the silence does not change its
  // answer.
  if (script.silent) hold_.wait();
  // The host decides which form is served: this path under the Anthropic host, like the messages
  // path under another host, falls through to the 404.
  if (request.method == "POST" && request.path == "/v1/chat/completions" &&
      host != kAnthropicHost) {
    if (script.chat) return ai_peer::answer(response, *script.chat);
    return response.set_content(completion(script.answer), "application/json");
  }
  if (request.method == "POST" && request.path == "/v1/messages" && host == kAnthropicHost) {
    if (script.chat) return ai_peer::answer(response, *script.chat);
    return response.set_content(message(script.answer), "application/json");
  }
  if (request.method == "GET" && request.path == "/v1/models") {
    if (script.models) return ai_peer::answer(response, *script.models);
    return models(request, script, host, response);
  }
  response.status = 404;
  response.set_content(R"({"error":{"message":"not found"}})", "application/json");
}

void Peer::models(const httplib::Request& request, const Script& script, const std::string& host,
                  httplib::Response& response) const {
  ordered_json data = ordered_json::array();
  // A page size of 0 gives the Anthropic host this single-page form too.
  if (host != kAnthropicHost || script.page_size == 0) {
    for (const auto& id : script.model_ids) data.push_back({{"id", id}, {"object", "model"}});
    ordered_json page = {{"object", "list"}, {"data", data}};
    if (script.openai_has_more) page["has_more"] = true;
    return response.set_content(page.dump(), "application/json");
  }
  // Anthropic pages: the ids after "after_id" (from the start without it).
  std::size_t start = 0;
  if (request.has_param("after_id")) {
    const std::string after = request.get_param_value("after_id");
    // The next number is read from the last id: "page-3" leads to 4 and so to "page-4". As last_id
    // differs on each page, a client that only watches for a repeated id would never stop.
    if (script.endless_pages) {
      start = std::stoul(after.substr(after.find('-') + 1)) + 1;
    } else {
      // An unknown id starts past the end, which gives an empty page with has_more false.
      const auto found = std::ranges::find(script.model_ids, after);
      start = found == script.model_ids.end()
                  ? script.model_ids.size()
                  : static_cast<std::size_t>(found - script.model_ids.begin()) + 1;
    }
  }
  ordered_json page;
  if (script.endless_pages) {
    const std::string id = "page-" + std::to_string(start);
    data.push_back({{"type", "model"}, {"id", id}});
    page = {{"data", data}, {"has_more", true}, {"first_id", id}, {"last_id", id}};
    return response.set_content(page.dump(), "application/json");
  }
  // With three ids and a page size of 2, the first page covers indexes 0 and 1 and announces more.
  // Its last id leads to start 2, where end is min(3, 4) = 3, and has_more turns false.
  const std::size_t end = std::min(script.model_ids.size(), start + script.page_size);
  for (std::size_t i = start; i < end; ++i)
    data.push_back({{"type", "model"}, {"id", script.model_ids[i]}});
  const bool more = end < script.model_ids.size();
  page = {{"data", data}, {"has_more", more}};
  // An empty page has no last id, and reading end - 1 would then be wrong, so null is sent.
  page["last_id"] = end > start ? ordered_json(script.model_ids[end - 1]) : ordered_json(nullptr);
  response.set_content(page.dump(), "application/json");
}

}  // namespace tessaline::test_support::ai_provider
