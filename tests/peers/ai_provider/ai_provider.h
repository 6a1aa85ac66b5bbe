// A hosted AI provider on loopback over HTTPS, answering under the real
// host names of OpenAI, Anthropic and xAI through one multi-name test leaf
// (the client reaches it through its connect-to override and the test CA):
// "/v1/chat/completions" (OpenAI and xAI form), "/v1/messages" (Anthropic
// form) and "/v1/models" (one OpenAI-style page, or Anthropic pages with
// "has_more", "last_id" and "after_id"). A test can replace any answer by
// an exact reply (a failure status, another content type or encoding, an
// oversized body), or keep the peer silent until it releases it. Every
// request is logged.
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

namespace tessaline::test_support::ai_provider {

inline constexpr const char* kOpenAiHost = "api.openai.com";
inline constexpr const char* kAnthropicHost = "api.anthropic.com";
inline constexpr const char* kXaiHost = "api.x.ai";

using ai_peer::Logged;
using ai_peer::Reply;

struct Script {
  std::string answer = "Run `df -h` to see which file system is full.";
  std::optional<Reply> chat;    // replaces the chat and messages answers
  std::optional<Reply> models;  // replaces every models page
  bool silent = false;          // every route holds its answer (no head) until released
  std::vector<std::string> model_ids = {"gpt-4.1", "claude-sonnet-4", "gpt-4.1-mini"};
  // Anthropic pages of this many ids ("has_more" until the last); 0: one page.
  std::size_t page_size = 0;
  // Anthropic: announce more pages for ever (a new "last_id" each time).
  bool endless_pages = false;
  // OpenAI form: "has_more": true, which the client must not follow.
  bool openai_has_more = false;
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

  void set_script(Script script);
  std::vector<Logged> requests() const;
  // Ends the current silence; held requests then get their answers.
  void release() { hold_.release(); }
  bool wait_for_held(int count = 1) { return hold_.wait_for_held(count); }

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void models(const httplib::Request& request, const Script& script, const std::string& host,
              httplib::Response& response) const;

  httplib::SSLServer server_;
  std::thread thread_;  // the listen loop; joined by stop()
  int port_ = 0;
  ai_peer::Hold hold_;
  mutable std::mutex mutex_;  // guards script_ and log_; a leaf lock
  Script script_;
  std::vector<Logged> log_;
};

}  // namespace tessaline::test_support::ai_provider
