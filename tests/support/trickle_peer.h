// A loopback HTTP peer that answers slowly on purpose: for each connection
// it reads the request head, sends `at_once` (for example a complete reply
// head) and then trickles `trickled` at two bytes a second until it is sent,
// the client goes or the peer stops. One connection at a time.
//
// Thread-safety: start() and stop() from the owning thread; the serving
// thread is owned by the peer and joined by stop() and the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tessaline::test_support {

class TricklePeer {
 public:
  TricklePeer(std::string at_once, std::string trickled)
      : at_once_(std::move(at_once)), trickled_(std::move(trickled)) {}
  ~TricklePeer() { stop(); }
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port); false when it cannot.
  bool start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }
  // Connections served so far.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void answer(int connection);

  const std::string at_once_;
  const std::string trickled_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tessaline::test_support
