// A local model runtime of the Ollama and LM Studio kind on loopback over
// plain HTTP, with the OpenAI-compatible routes "/v1/chat/completions" and
// "/v1/models" and Ollama's model metadata route "/api/show" on a free port
// (or a given one). A test can replace either
// answer by an exact reply or keep the runtime silent until it releases
// it. Every request is logged.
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

namespace tessaline::testing::local_runtime {

using ai_peer::Logged;
using ai_peer::Reply;

struct Script {
  std::string answer = "The disk is full; remove old logs under /var/log.";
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

  // On 127.0.0.1, a free port when `port` is 0.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1", the runtime's endpoint.
  std::string endpoint() const;

  void set_script(Script script);
  std::vector<Logged> requests() const;
  void release() { hold_.release(); }
  bool wait_for_held(int count = 1) { return hold_.wait_for_held(count); }

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  ai_peer::Hold hold_;
  mutable std::mutex mutex_;  // guards script_ and log_; a leaf lock
  Script script_;
  std::vector<Logged> log_;
};

}  // namespace tessaline::testing::local_runtime
