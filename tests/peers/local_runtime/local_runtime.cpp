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

// What Ollama answers about an installed model: far more than the
// capabilities, so a reader must skip the rest.
std::string model_metadata(const Script& script) {
  return ordered_json{{"license", "Apache License 2.0"},
                      {"modelfile", "FROM /models/blob\nTEMPLATE {{ .Prompt }}"},
                      {"parameters", "stop \"<|im_end|>\""},
                      {"template", "{{ .Prompt }}"},
                      {"details",
                       {{"parent_model", ""},
                        {"format", "gguf"},
                        {"family", "qwen2"},
                        {"families", {"qwen2"}},
                        {"parameter_size", "14.8B"},
                        {"quantization_level", "Q4_K_M"}}},
                      {"model_info", {{"general.architecture", "qwen2"}, {"qwen2.block_count", 48}}},
                      {"capabilities", script.capabilities},
                      {"modified_at", "2026-11-02T10:00:00Z"}}
      .dump();
}

void answer_show(const httplib::Request& request, httplib::Response& response,
                 const Script& script) {
  if (script.show) return ai_peer::answer(response, *script.show);
  const auto body = ordered_json::parse(request.body, nullptr, false);
  const std::string model =
      body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"] : "";
  for (const auto& id : script.model_ids) {
    if (id == model) return response.set_content(model_metadata(script), "application/json");
  }
  response.status = 404;
  response.set_content(ordered_json{{"error", "model '" + model + "' not found"}}.dump(),
                       "application/json");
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
  if (request.method == "POST" && request.path == "/api/show") {
    return answer_show(request, response, script);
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
