/*
 * Serves connections one after another on a single thread, so a second client waits in the listen
 * backlog while the first is being answered. start() binds the socket and stores the port before
 * that thread exists; the thread then loops through accept, answer and close. Waits for input are
 * cut into short polls that look at stopping_, which is how stop() gets the thread to end before
 * it closes the listener.
 */
#include "tests/support/trickle_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace tessaline::test_support {
namespace {

// How long one wait lasts, so a stop is noticed quickly.
constexpr int kWaitMs = 50;

bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kWaitMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

bool TricklePeer::start(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  // getsockname has written the bound address back, so for port 0 this is the port the system
  // chose.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void TricklePeer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void TricklePeer::serve() {
  while (wait_readable(listener_, stopping_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    answer(connection);
    ::close(connection);
  }
}

void TricklePeer::answer(int connection) {
  // The request head, up to its blank line; a body is not waited for.
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(connection, stopping_)) return;
    char chunk[4096];
    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  if (!send_all(connection, at_once_)) return;
  // Two bytes every second, checking for a stop or a closed client between.
  for (std::size_t at = 0; at < trickled_.size(); at += 2) {
    // substr clips at the end: a text of abcde goes out as ab, cd and e, with a one-second wait
    // after each.
    if (!send_all(connection, std::string_view(trickled_).substr(at, 2))) return;
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < next) {
      if (stopping_.load()) return;
      pollfd wait{connection, POLLIN, 0};
      if (::poll(&wait, 1, kWaitMs) > 0) {
        char byte;
        if (::recv(connection, &byte, 1, MSG_PEEK) <= 0) return;  // the client went
      }
    }
  }
}

}  // namespace tessaline::test_support
