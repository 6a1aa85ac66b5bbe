// What the AI peers (tests/peers/ai_provider, tests/peers/local_runtime)
// share: an exact scripted reply that replaces a route's answer, the log of
// what a peer received, and the hold that keeps a peer silent (no reply
// head) until a test releases it or the peer stops.
//
// Thread-safe: Hold is used from the peers' handler threads and the test's.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::test_support::ai_peer {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Logged {
  std::string method;
  std::string host;          // without a port
  std::string target;        // path with the query, as sent
  httplib::Headers headers;  // names compared without case
  std::string body;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

inline void answer(httplib::Response& response, const Reply& reply) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.body, reply.content_type);
}

// Holds handlers that must stay silent: each waits until release(), the
// peer's stop, or 30 seconds.
class Hold {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    const auto epoch = epoch_;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || epoch_ != epoch; });
    --waiting_;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++epoch_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  void restart() {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = false;
  }
  // True once `count` handlers are held, within 10 seconds.
  bool wait_for_held(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;  // guards the fields below; a leaf lock
  std::condition_variable changed_;
  int waiting_ = 0;
  unsigned epoch_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaline::test_support::ai_peer
