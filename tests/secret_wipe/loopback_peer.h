// A minimal HTTP/1.1 server on 127.0.0.1 for the secret-wipe tests, which
// must not hold the secrets it receives on the heap (the release watch
// would see its own copies): it reads each request into storage of its own
// object, keeps the last one there for the test to look at, and answers
// every request with one fixed reply. One connection at a time, closed after
// the answer.
//
// The object is owned by one test; its thread is joined on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace tessaline::test_support {

class LoopbackPeer {
 public:
  // `reply` must outlive the peer (a literal).
  LoopbackPeer(std::string_view reply, std::uint16_t port) : reply_(reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    std::memset(request_.data(), 0, request_.size());
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool listening() const { return listening_; }
  // The last request received, head and body.
  std::string_view last_request() const {
    return {request_.data(), request_size_.load(std::memory_order_acquire)};
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      read_request(connection);
      std::string_view rest = reply_;
      while (!rest.empty()) {
        const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
      requests_.fetch_add(1);
    }
  }

  // Reads the head and as many body bytes as Content-Length announces.
  void read_request(int connection) {
    std::size_t size = 0;
    std::size_t wanted = request_.size();
    while (size < wanted) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 2'000) <= 0) break;
      const ssize_t got = ::recv(connection, request_.data() + size, request_.size() - size, 0);
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
      const std::string_view seen(request_.data(), size);
      const std::size_t head_end = seen.find("\r\n\r\n");
      if (head_end == std::string_view::npos) continue;
      wanted = head_end + 4 + content_length(seen.substr(0, head_end));
    }
    request_size_.store(size, std::memory_order_release);
  }

  static std::size_t content_length(std::string_view head) {
    for (std::string_view name : {"content-length:", "Content-Length:"}) {
      const std::size_t at = head.find(name);
      if (at != std::string_view::npos)
        return std::strtoul(head.data() + at + name.size(), nullptr, 10);
    }
    return 0;
  }

  std::string_view reply_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::array<char, 65'536> request_{};
  std::atomic<std::size_t> request_size_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tessaline::test_support
