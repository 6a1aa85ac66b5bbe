// The HTTP client's copies of a secret header: the request's header values,
// the header lines handed to libcurl and the reply's header list (a
// Set-Cookie) are released wiped.
#include "src/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "tests/secret_wipe/loopback_peer.h"
#include "tests/secret_wipe/release_recorder.h"

namespace tessaline::test_support {
namespace {
namespace http_client_test {

constexpr std::string_view kSentCookie = "quarrymint_session=sent-4c1e9a0b7d3f2e68a5";
constexpr std::string_view kReplyCookie = "quarrymint_session=reply-93d0b6f1e2a4c758";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Set-Cookie: quarrymint_session=reply-93d0b6f1e2a4c758; Path=/; HttpOnly\r\n"
    "Content-Length: 2\r\n"
    "Connection: close\r\n\r\n"
    "{}";

class NoBody final : public http_client::BodySink {
 public:
  bool on_head(const http_client::ResponseHead&) override { return true; }
  bool on_chunk(std::span<const std::uint8_t>) override { return true; }
};

// One request with the cookie header to the peer; everything the client
// made is released before this returns.
void send_with_cookie(const LoopbackPeer& peer) {
  http_client::Settings settings;
  settings.connect_timeout = std::chrono::milliseconds(2'000);
  settings.use_proxies = false;
  auto client = http_client::Client::create(settings);
  ASSERT_TRUE(client);
  http_client::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:8787/api/test/echo";
  request.headers.push_back({"Cookie", kSentCookie});
  NoBody sink;
  const http_client::Outcome outcome = (*client)->send(request, sink);
  ASSERT_EQ(outcome.kind, http_client::Outcome::Kind::complete) << outcome.description;
  ASSERT_TRUE(outcome.head);
  bool set_cookie_seen = false;
  for (const auto& header : outcome.head->headers)
    set_cookie_seen |= header.value.view().starts_with(kReplyCookie);
  EXPECT_TRUE(set_cookie_seen);
  EXPECT_NE(peer.last_request().find(kSentCookie), std::string_view::npos);
}

TEST(SecretWipe, HttpClientHeaderLinesAndValues) {
  LoopbackPeer peer(kReply, 8787);
  ASSERT_TRUE(peer.listening()) << "port 8787 busy";
  ReleaseWatch watch({kSentCookie});
  send_with_cookie(peer);
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

TEST(SecretWipe, HttpClientReplySetCookie) {
  LoopbackPeer peer(kReply, 8787);
  ASSERT_TRUE(peer.listening()) << "port 8787 busy";
  ReleaseWatch watch({kReplyCookie.substr(kReplyCookie.find('=') + 1)});
  send_with_cookie(peer);
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

}  // namespace http_client_test
}  // namespace
}  // namespace tessaline::test_support
