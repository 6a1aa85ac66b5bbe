// The HTTP client's stall floor: a peer that trickles two bytes a second,
// in the reply head or in its body, cannot hold a request that has no
// whole-request limit; the low-speed abort ends it as a time-out of its
// phase.
#include "src/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#include "platform/shell/runtime.h"
#include "tests/support/trickle_peer.h"

namespace tessaline::http_client {
namespace http_client_test {

class Discard final : public BodySink {
 public:
  bool on_head(const ResponseHead&) override { return true; }
  bool on_chunk(std::span<const std::uint8_t>) override { return true; }
};

TEST(HttpClientStall, APeerTricklingTwoBytesASecondIsCutOff) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  const struct {
    const char* name;
    std::string at_once;
    std::string trickled;
    Outcome::Kind kind;
  } cases[] = {
      {"the head trickles", "", head + std::string(40, 'a'), Outcome::Kind::unreachable},
      {"the body trickles", head, std::string(40, 'a'), Outcome::Kind::body_read_failed},
  };
  for (const auto& c : cases) {
    test_support::TricklePeer peer(c.at_once, c.trickled);
    ASSERT_TRUE(peer.start()) << c.name;
    // The product's floor with a short window; the whole trickle would
    // take twenty seconds.
    Settings settings;
    settings.use_proxies = false;
    settings.low_speed_time = std::chrono::seconds(2);
    auto client = Client::create(settings);
    ASSERT_TRUE(client);
    Request request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/auth/me";
    Discard sink;
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = (*client)->send(request, sink);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.description;
    EXPECT_TRUE(outcome.timed_out) << c.name;
    EXPECT_LT(elapsed, std::chrono::seconds(12)) << c.name;
    EXPECT_EQ(peer.connections(), 1) << c.name;
  }
}

// A request asked for on a thread of the keyring pool ends the program at
// the client's entry, before anything is sent: a slow peer there would hold
// every device-key read queued behind it. The same request from a blocking
// thread goes out.
TEST(HttpClientThreads, ARequestOnAKeyringThreadEndsTheProgramBeforeItIsSent) {
  test_support::TricklePeer peer("HTTP/1.1 204 No Content\r\n\r\n", "");
  ASSERT_TRUE(peer.start());
  Settings settings;
  settings.use_proxies = false;
  auto client = Client::create(settings);
  ASSERT_TRUE(client);
  Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/auth/me";
  const auto send_on = [&](bool keyring) {
    shell::Runtime runtime({.blocking_threads = 1, .keyring_threads = 1});
    std::promise<Outcome> sent;
    asio::post(keyring ? runtime.keyring() : runtime.blocking(), [&] {
      Discard sink;
      sent.set_value((*client)->send(request, sink));
    });
    return sent.get_future().get();
  };
  const Outcome from_blocking = send_on(false);
  EXPECT_EQ(from_blocking.kind, Outcome::Kind::complete) << from_blocking.description;
  EXPECT_EXIT(send_on(true), ::testing::KilledBySignal(SIGABRT),
              "thread contract broken at .*http_client\\.cpp:.*waits for the network on a "
              "keyring thread");
}

}  // namespace http_client_test
}  // namespace tessaline::http_client
