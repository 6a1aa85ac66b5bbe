// A local model runtime of the Ollama and LM Studio kind on loopback over
// plain HTTP, with the OpenAI-compatible routes "/v1/chat/completions" and
// "/v1/models" and Ollama's model metadata route "/api/show" on a free port
// (or a given one: the owned runtime's is exactly 127.0.0.1:11435, which
// tests hold with the ctest lock "local_runtime_port_11435"). A test can
// replace either answer by an exact reply or keep the runtime silent until
// it releases it. Every request is logged.
//
// In its live diagnosis mode the chat route streams, as "qwen2.5:14b-instruct",
// a "varex-openai-live-diagnosis-2" answer that quotes the request's first
// evidence once, in several chunks, then "[DONE]"; it can instead stall
// after the first chunks (until released) or cut the connection off there.
//
// Thread-safe: handlers run on the server's threads; the script and the
// log are guarded by one leaf mutex.
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ai_peer_script.h"

namespace tessaline::test_support::local_runtime {

using ai_peer::Logged;
using ai_peer::Reply;

inline constexpr int kOwnedRuntimePort = 11'435;

enum class LiveMode {
  off,       // the plain completion of `answer`
  complete,  // the whole streamed live answer, then "[DONE]"
  stall,     // the first chunks, then nothing until released
  cut_off,   // the first chunks, then the connection closes
};

struct Script {
  LiveMode live = LiveMode::off;

  std::string answer = "The disk is full; remove old logs under /var/log.";
  // Set: each plain completion is this text followed by the question (the
  // last message's content, shortened), so that a person trying the
  // assistant by hand sees their own question come back.
  std::optional<std::string> echo_prefix;
  std::optional<Reply> chat;
  std::optional<Reply> models;
  bool silent = false;  // every route holds its answer (no head) until released
  std::vector<std::string> model_ids = {"qwen2.5:14b-instruct", "llama3.2:3b"};
  // "/api/show": a known model's metadata in the runtime's full form with
  // these capabilities, 404 for any other model, unless `show` replaces it.
  std::vector<std::string> capabilities = {"completion", "tools"};
  std::optional<Reply> show;
};

class Peer {
 public:
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // On `host` (127.0.0.1 unless given, "::1" for IPv6), a free port when
  // `port` is 0; a fixed port is waited for a bounded time, as another test
  // program may still hold it.
  bool start(int port = 0, const std::string& host = "127.0.0.1");
  void stop();
  int port() const { return port_; }
  // "http://<host>:<port>/v1", the runtime's endpoint.
  std::string endpoint() const;

  void set_script(Script script);
  std::vector<Logged> requests() const;
  void release() { hold_.release(); }
  bool wait_for_held(int count = 1) { return hold_.wait_for_held(count); }

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void stream_live_answer(const httplib::Request& request, httplib::Response& response,
                          LiveMode mode);

  httplib::Server server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  ai_peer::Hold hold_;
  mutable std::mutex mutex_;  // guards script_ and log_; a leaf lock
  Script script_;
  std::vector<Logged> log_;
};

}  // namespace tessaline::test_support::local_runtime
