/*
 * Answers a model runtime's HTTP routes from a script that the test sets. The constructor sends
 * GET and POST of any path to handle(), which logs the request and copies the script under one
 * mutex, waits if the script is silent, then picks the answer by method and path. The free
 * functions build the bodies; for a live answer they take a quote from the request's own evidence
 * and cut the result into events that stream_live_answer() sends one at a time. start() has to
 * succeed before endpoint() is of use, and stop() ends waiting handlers and joins the listen
 * thread.
 */
#include "tests/peers/local_runtime/local_runtime.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace tessaline::test_support::local_runtime {
namespace {

using nlohmann::ordered_json;

// The extra braces around the choice make "choices" an array of one object; with one pair fewer it
// would be an object.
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
  return ordered_json{
      {"license", "Apache License 2.0"},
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

// A scripted reply wins over the lookup; otherwise the model id decides between metadata and 404.
void answer_show(const httplib::Request& request, httplib::Response& response,
                 const Script& script) {
  if (script.show) return ai_peer::answer(response, *script.show);
  // Parsing without exceptions turns a malformed body into a value that is no object, so it is
  // looked up as the model "" and not thrown out of the handler.
  const auto body = ordered_json::parse(request.body, nullptr, false);
  const std::string model =
      body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"] : "";
  // Ids are compared whole: "qwen2.5" does not find "qwen2.5:14b-instruct" and gets the 404.
  for (const auto& id : script.model_ids) {
    if (id == model) return response.set_content(model_metadata(script), "application/json");
  }
  response.status = 404;
  response.set_content(ordered_json{{"error", "model '" + model + "' not found"}}.dump(),
                       "application/json");
}

// The first evidence of the chat request's payload (the last message's
// content): its source id and the longest of its lines that occurs exactly
// once in its text, so that the answer quotes it once.
std::pair<std::string, std::string> evidence_quote(const std::string& body) {
  const auto request = ordered_json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array() ||
      request["messages"].empty())
    return {};
  const auto& content = request["messages"].back()["content"];
  if (!content.is_string()) return {};
  // The message content is a string that itself holds JSON, hence the second parse.
  const auto payload = ordered_json::parse(content.get<std::string>(), nullptr, false);
  if (!payload.is_object() || !payload.contains("evidence") || payload["evidence"].empty())
    return {};
  const auto& first = payload["evidence"][0];
  const std::string text = first.value("text", "");
  std::string best;
  std::size_t start = 0;
  // Takes the text line by line. In "ok\nok then" the line "ok" is found at 0 and again at 3, so
  // it is dropped; "ok then" occurs once and becomes the quote.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::size_t at = line.empty() ? std::string::npos : text.find(line);
    // Uniqueness is tested as a substring of the whole text, not against whole lines. The strict
    // size comparison keeps the earlier of two equally long lines. If no line qualifies, the quote
    // stays empty.
    if (at != std::string::npos && text.find(line, at + 1) == std::string::npos &&
        line.size() > best.size())
      best = line;
    // Steps over the newline; after the last line, start is past the end and the loop stops.
    start = end + 1;
  }
  return {first.value("source_id", ""), best};
}

// The last message's text, at most 200 bytes of it (cut at a character
// boundary), quoted.
std::string last_question(const std::string& body) {
  const auto request = ordered_json::parse(body, nullptr, false);
  // The order of these tests matters: back() needs a non-empty array, and [] on a const object
  // needs the key to exist.
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array() ||
      request["messages"].empty() || !request["messages"].back().contains("content") ||
      !request["messages"].back()["content"].is_string())
    return "(no question)";
  std::string text = request["messages"].back()["content"].get<std::string>();
  if (text.size() > 200) {
    // Moves back while the byte at the cut is a UTF-8 continuation byte. With a three-byte
    // character at bytes 199 to 201, byte 200 is a continuation, so the cut falls to 199 and the
    // character is dropped whole.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "\u2026";
  }
  return "\u201c" + text + "\u201d";
}

// The result is JSON text that travels as the message content, so live_chunk() escapes it once
// more. It has one finding with one citation even when no quote was found.
std::string live_answer_text(const std::string& source_id, const std::string& quote) {
  const ordered_json citation = {{"source_id", source_id}, {"quote", quote}};
  return ordered_json{
      {"schema_version", 2},
      {"findings",
       {{{"summary", "The terminal printed the quoted line."}, {"citations", {citation}}}}},
      {"copy_only_suggestions", ordered_json::array()}}
      .dump();
}

// Makes one server-sent event; the blank line at its end is what closes it. "finish_reason" is
// left out unless given, so a reader has to cope with chunks that lack the key.
std::string live_chunk(const ordered_json& delta, const char* finish = nullptr) {
  ordered_json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " +
         ordered_json{{"id", "chatcmpl-owned"},
                      {"object", "chat.completion.chunk"},
                      {"model", "qwen2.5:14b-instruct"},
                      {"choices", {choice}}}
             .dump() +
         "\n\n";
}

// The answer's events: the text in chunks of about 48 bytes, the "stop"
// chunk and "[DONE]".
std::vector<std::string> live_events(const std::string& text) {
  std::vector<std::string> events;
  // A text of 100 bytes gives chunks of 48, 48 and 4 bytes, so five events with the two closing
  // ones. Only the first delta carries the role.
  for (std::size_t at = 0; at < text.size(); at += 48) {
    ordered_json delta = {{"content", text.substr(at, 48)}};
    if (at == 0) delta = {{"role", "assistant"}, {"content", text.substr(at, 48)}};
    events.push_back(live_chunk(delta));
  }
  events.push_back(live_chunk({{"content", ""}}, "stop"));
  events.push_back("data: [DONE]\n\n");
  return events;
}

}  // namespace

// Catch-all patterns bring unknown paths to handle() too, so they are logged before they get their
// 404.
Peer::Peer() {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
}

// A std::thread destroyed while joinable ends the program, and the listen loop uses server_, so
// the thread is joined before the members go.
Peer::~Peer() {
  stop();
}

bool Peer::start(int port, const std::string& host) {
  hold_.restart();
  host_ = host;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
  } else {
    bool bound = false;
    // Up to 1,200 tries with 100 ms between them, so a taken port is waited for about two minutes
    // before start() fails.
    for (int attempt = 0; attempt < 1'200 && !bound; ++attempt) {
      bound = server_.bind_to_port(host, port);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    port_ = bound ? port : -1;
  }
  // On failure no thread has been started, so a later stop() has nothing to join.
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most 5 s for the listen loop, so that a true result means the server is running.
  for (int i = 0; i < 500 && !server_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_.is_running();
}

void Peer::stop() {
  // Comes before the join because a handler still parked in hold_.wait() would keep the listen
  // loop from ending.
  hold_.stop();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Peer::endpoint() const {
  const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
  return "http://" + host + ":" + std::to_string(port_) + "/v1";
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
  // The request works on its own copy, so a set_script() during a held answer affects later
  // requests only.
  Script script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string target = request.target.empty() ? request.path : request.target;
    log_.push_back(Logged{request.method, "127.0.0.1", target, request.headers, request.body});
    script = script_;
  }
  // Waits after the mutex is released and the request is logged, so a test can read the log or
  // change the script while the answer is held.
  if (script.silent) hold_.wait();
  if (request.method == "POST" && request.path == "/v1/chat/completions") {
    // The first setting that applies wins: exact reply, live stream, echo, then the fixed answer.
    if (script.chat) return ai_peer::answer(response, *script.chat);
    if (script.live != LiveMode::off) return stream_live_answer(request, response, script.live);
    if (script.echo_prefix)
      return response.set_content(completion(*script.echo_prefix + last_question(request.body)),
                                  "application/json");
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

void Peer::stream_live_answer(const httplib::Request& request, httplib::Response& response,
                              LiveMode mode) {
  const auto [source_id, quote] = evidence_quote(request.body);
  // The provider runs after this function has returned, so it shares ownership of the events and
  // keeps nothing of the request.
  auto events =
      std::make_shared<std::vector<std::string>>(live_events(live_answer_text(source_id, quote)));
  // The stalled and cut-off answers stop after their first two chunks.
  const std::size_t sent_before_stop = mode == LiveMode::complete ? events->size() : 2;
  response.set_chunked_content_provider(
      "text/event-stream", [this, events, mode, sent_before_stop, next = std::size_t{0}](
                               std::size_t, httplib::DataSink& sink) mutable {
        // Sends one event per call, so the client receives the answer in pieces; `next` lives in
        // the lambda and counts the events sent.
        if (next < sent_before_stop && next < events->size()) {
          const std::string& event = (*events)[next++];
          return sink.write(event.data(), event.size());
        }
        if (mode == LiveMode::complete) {
          // Writes the terminating chunk, which marks the body as complete.
          sink.done();
          return true;
        }
        // Once released, a stalled stream ends just as a cut-off one does.
        if (mode == LiveMode::stall) hold_.wait();
        // Returning false closes the connection without the last chunk.
        return false;
      });
}

}  // namespace tessaline::test_support::local_runtime
