// The HTTP wrapper's bytes on the wire, read at a raw loopback socket: the
// request carries exactly the headers asked for plus Host and the framing.
#include "src/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tessaline::http_client {
namespace {
namespace http_client_test {

// Accepts one connection, keeps everything it receives until the request
// (head and Content-Length body) is complete, then answers `reply`.
class RawPeer {
 public:
  // The port is left at 0, so the system picks a free one and peers can't collide with each other
  // or with a running service. Listening begins before the thread does, so a client that connects
  // straight after construction waits in the backlog instead of being refused. The thread starts
  // last because serve() uses the listener and the reply.
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    // Reads back the address with the port the system picked, in network byte order; before this
    // call the port in `address` is still 0.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, because serve() may still be polling or accepting on the listener. If
  // nobody has connected, this waits until the 10 second poll in serve() runs out.
  ~RawPeer() {
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Waits for serve() to finish, since received_ is written on that thread without a lock. Call it
  // after the request has been sent. The empty thread put in place afterwards gives the destructor
  // something to join; joining the finished one a second time would throw.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Each wait has a limit, so a client that never connects or stops halfway ends the thread
  // instead of hanging the test. A request cut short still gets the reply, and the mismatch then
  // shows up in the comparison of received bytes.
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10'000) != 1) return;
    int connection = accept(listener_, nullptr, nullptr);
    char buffer[4096];
    // complete() is asked before each read, so the loop doesn't wait for bytes beyond the end of a
    // finished request. At 4096 bytes a read, 1000 rounds take at most 4,096,000 bytes.
    for (int rounds = 0; rounds < 1000 && !complete(); ++rounds) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 5'000) != 1) break;
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!write(connection, reply_.data(), reply_.size());
    close(connection);
  }
  // A request without a Content-Length line is complete at the blank line. Otherwise the body
  // length is added: for a head whose blank line starts at `end` and `Content-Length: 3`, the
  // total needed is end + 4 + 3. The 16 skips the name, colon and space, and stoul stops at the
  // carriage return. A match found after the head belongs to the body and is ignored.
  bool complete() const {
    const std::size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t at = received_.find("Content-Length: ");
    if (at == std::string::npos || at > end) return true;
    return received_.size() >= end + 4 + std::stoul(received_.substr(at + 16));
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Keeps the whole response body in memory and answers true to both calls, which lets the transfer
// run to its end. A false answer stops it, as the Refuse sink further down shows.
class Collect final : public BodySink {
 public:
  bool on_head(const ResponseHead&) override { return true; }
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  }
  std::string body;
};

// The cases fix details that are easy to change by accident: the method keeps its case, a repeated
// header stays as two lines in order, and an empty value is written as `x-empty:` with no space
// after it. A POST without a body announces `Content-Length: 0`, while a GET without one sends no
// length. The large body is 2 << 20, that is 2,097,152 bytes.
TEST(DesktopApiHttpClient, SendsOnlyTheHeadersAskedFor) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
  struct Case {
    Request request;
    std::string expected;  // {port} is replaced
  } cases[] = {
      {{"GET", "", {}, std::nullopt, std::nullopt, {}, {}, {}},
       "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"},
      {{"get",
        "",
        {{"x-a", "1"}, {"x-a", "2"}, {"x-empty", ""}},
        std::nullopt,
        std::nullopt,
        {},
        {},
        {}},
       "get /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nx-a: 1\r\nx-a: 2\r\nx-empty:\r\n\r\n"},
      {{"POST", "", {}, std::string("abc"), std::nullopt, {}, {}, {}},
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 3\r\n\r\nabc"},
      {{"POST", "", {}, std::nullopt, std::nullopt, {}, {}, {}},
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n"},
      {{"QUERY",
        "",
        {{"content-type", "text/plain"}, {"accept", "x/y"}},
        std::string(2 << 20, 'b'),
        std::nullopt,
        {},
        {},
        {}},
       "QUERY /api/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\ncontent-type: text/plain\r\naccept: "
       "x/y\r\n"
       "Content-Length: 2097152\r\n\r\n" +
           std::string(2 << 20, 'b')},
  };
  auto client = Client::create({}).value();
  for (auto& c : cases) {
    // A peer serves a single connection, so each case needs its own. The port is known only once
    // the peer exists, which is why the table leaves the url empty and it is filled in here.
    RawPeer peer(ok);
    c.request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/x";
    Collect body;
    const Outcome outcome = client->send(c.request, body);
    ASSERT_EQ(outcome.kind, Outcome::Kind::complete) << outcome.description;
    EXPECT_EQ(outcome.head->status, 200);
    EXPECT_EQ(body.body, "hi");
    std::string expected = c.expected;
    // The 6 is the length of `{port}`, which stands in the Host line of every expected request.
    expected.replace(expected.find("{port}"), 6, std::to_string(peer.port()));
    const std::string received = peer.received();
    // Comparing the first 300 bytes keeps a failure from printing two copies of a 2 MiB body. The
    // size check below covers the length of the rest.
    EXPECT_EQ(received.substr(0, 300), expected.substr(0, 300)) << c.request.method;
    EXPECT_EQ(received.size(), expected.size());
  }
}

// Both blocks look at responses the client must hand over as they came: a redirect that is the
// final answer, and a head that survives a transfer the sink breaks off.
TEST(DesktopApiHttpClient, RedirectsAreNotFollowedAndSinkCanStop) {
  auto client = Client::create({}).value();
  {
    RawPeer peer(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: "
        "0\r\n\r\n");
    Collect body;
    const Outcome outcome = client->send(
        {"GET", "http://127.0.0.1:" + std::to_string(peer.port()) + "/a", {}, {}, {}, {}, {}, {}},
        body);
    ASSERT_EQ(outcome.kind, Outcome::Kind::complete) << outcome.description;
    EXPECT_EQ(outcome.head->status, 302);
    ASSERT_FALSE(outcome.head->headers.empty());
    // The header name keeps the case the server used; lower-casing is done elsewhere, by
    // response_header_map.
    EXPECT_EQ(outcome.head->headers[0].name, "Location");
  }
  {
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    // Answers false for the announced length of 100, so the transfer ends at the head, before
    // on_chunk has a say.
    struct Refuse final : BodySink {
      bool on_head(const ResponseHead& head) override { return head.content_length != 100u; }
      bool on_chunk(std::span<const std::uint8_t>) override { return true; }
    } refuse;
    const Outcome outcome = client->send(
        {"GET", "http://127.0.0.1:" + std::to_string(peer.port()) + "/a", {}, {}, {}, {}, {}, {}},
        refuse);
    EXPECT_EQ(outcome.kind, Outcome::Kind::stopped_by_sink);
    // Stopping is reported through the outcome's kind, and the head that had already arrived stays
    // readable.
    EXPECT_EQ(outcome.head->status, 200);
  }
}

TEST(DesktopApiHttpClient, UnreachablePeer) {
  auto client = Client::create({}).value();
  Collect body;
  // A port nothing listens on (bound, then closed).
  int port;
  {
    // The throwaway send is there for the peer's destructor: it gives serve() the connection it
    // waits for, so the join returns at once instead of after 10 seconds. Its outcome is ignored,
    // since the peer closes without sending a byte. When the block ends the listener is closed and
    // the port refuses connections.
    RawPeer closed("");
    port = closed.port();
    auto dummy = Client::create({}).value();
    Collect ignore;
    dummy->send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}, {}, {}, {}},
                ignore);
  }
  const Outcome outcome = client->send(
      {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}, {}, {}, {}}, body);
  EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable);
  EXPECT_FALSE(outcome.description.empty());
}

// A header counts as its name plus its value plus 4 bytes for the colon, the space and the line
// end. For the first case that is 12 + 16 + 4 = 32. Repeated names are counted each time: 1 + 1 +
// 4 = 6 and 1 + 2 + 4 = 7.
TEST(DesktopApiHttpClient, HeaderBlockSize) {
  const std::vector<std::pair<std::string, std::string>> one{{"content-type", "application/json"}};
  EXPECT_EQ(header_block_size(one), 32u);
  EXPECT_EQ(header_block_size({}), 0u);
  const std::vector<std::pair<std::string, std::string>> repeated{{"a", "1"}, {"a", "22"}};
  EXPECT_EQ(header_block_size(repeated), 6u + 7u);
}

// The number in the name makes a lost, merged or reordered header visible on the wire.
std::vector<Header> numbered_headers(std::size_t count) {
  std::vector<Header> headers;
  headers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) headers.push_back({"x-h" + std::to_string(i), "v"});
  return headers;
}

// The bound goes on the wire whole and in order; one more header is refused
// before any connection is made (nothing listens on port 1).
TEST(RequestHeaders, ClientCarriesTheBoundAndRefusesMore) {
  auto client = Client::create({}).value();
  {
    RawPeer peer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    Request request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/x";
    request.headers = numbered_headers(kMaxRequestHeaders);
    Collect body;
    const Outcome outcome = client->send(request, body);
    ASSERT_EQ(outcome.kind, Outcome::Kind::complete) << outcome.description;
    const std::string received = peer.received();
    std::size_t lines = 0;
    // The search starts on the line end before the first header, and each pattern in the loop
    // begins with a line end but leaves its own out, so neighbouring lines share one. After the
    // last match what remains is that header's line end and the blank line, `\r\n\r\n`.
    std::size_t at = received.find("\r\nx-h0: v\r\n");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 0; i < kMaxRequestHeaders; ++i) {
      const std::string line = "\r\nx-h" + std::to_string(i) + ": v";
      // Stopping at the first mismatch makes `lines` the number of headers that arrived in order,
      // which says more on failure than a plain yes or no.
      if (received.compare(at, line.size(), line) != 0) break;
      at += line.size();
      ++lines;
    }
    EXPECT_EQ(lines, kMaxRequestHeaders);
    EXPECT_EQ(received.substr(at), "\r\n\r\n");
  }
  Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:1/api/x";
  request.headers = numbered_headers(kMaxRequestHeaders + 1);
  Collect body;
  const Outcome outcome = client->send(request, body);
  EXPECT_FALSE(outcome.head);
  // The text tells this refusal apart from a failed connection to port 1.
  EXPECT_EQ(outcome.description, "the request has more than 10000 headers");
}

}  // namespace http_client_test
}  // namespace
}  // namespace tessaline::http_client
