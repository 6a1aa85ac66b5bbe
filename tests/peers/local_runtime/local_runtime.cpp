#include "tests/peers/local_runtime/local_runtime.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace tessaline::testing::local_runtime {
namespace {

using nlohmann::ordered_json;

std::string completion(const std::string& answer) {
  return ordered_json{{"id", "chatcmpl-local"},
                      {"object", "chat.completion"},
                      {"model", "served-model"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", answer}}},
                         {"finish_reason", "stop"}}}}}
      .dump();
}

}  // namespace

Peer::Peer() {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
}

Peer::~Peer() {
  stop();
}

bool Peer::start(int port) {
  hold_.restart();
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

void Peer::stop() {
  hold_.stop();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Peer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void Peer::set_script(Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_ = std::move(script);
}

std::vector<Logged> Peer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void Peer::handle(const httplib::Request& request, httplib::Response& response) {
  Script script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string target = request.target.empty() ? request.path : request.target;
    log_.push_back(Logged{request.method, "127.0.0.1", target, request.headers, request.body});
    script = script_;
  }
  if (script.silent) hold_.wait();
  if (request.method == "POST" && request.path == "/v1/chat/completions") {
    if (script.chat) return ai_peer::answer(response, *script.chat);
    return response.set_content(completion(script.answer), "application/json");
  }
  if (request.method == "GET" && request.path == "/v1/models") {
    if (script.models) return ai_peer::answer(response, *script.models);
    ordered_json data = ordered_json::array();
    for (const auto& id : script.model_ids)
      data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "library"}});
    return response.set_content(ordered_json{{"object", "list"}, {"data", data}}.dump(),
                                "application/json");
  }
  response.status = 404;
  response.set_content(R"({"error":"not found"})", "application/json");
}

}  // namespace tessaline::testing::local_runtime
