// The HTTP client's re-check of a transfer whose peer says nothing: sent
// with a Recheck its abandon hook is asked after every short wait, and a
// Wakeup from another thread ends the wait so the hook is asked at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "src/http_client.h"
#include "tests/peers/local_runtime/local_runtime.h"

namespace tessaline::http_client {
namespace {
namespace recheck_test {

using namespace std::chrono_literals;

class Discard final : public BodySink {
 public:
  bool on_head(const ResponseHead&) override { return true; }
  bool on_chunk(std::span<const std::uint8_t>) override { return true; }
};

struct HttpClientRecheck : ::testing::Test {
  test_support::local_runtime::Peer peer;
  std::shared_ptr<const Client> client;

  void SetUp() override {
    ASSERT_TRUE(peer.start());
    test_support::local_runtime::Script script;
    script.silent = true;
    peer.set_script(script);
    Settings settings;
    settings.use_proxies = false;
    settings.http1_only = true;
    auto made = Client::create(settings);
    ASSERT_TRUE(made);
    client = *made;
  }
  void TearDown() override { peer.stop(); }

  Request request() const {
    Request out;
    out.method = "GET";
    out.url = peer.endpoint() + "/models";
    return out;
  }
};

TEST_F(HttpClientRecheck, AnIntervalAsksTheHookWhileThePeerIsSilent) {
  std::atomic<int> asked{0};
  Request silent = request();

  // Forty questions take a fifth of a second at this interval, against
  // forty seconds at libcurl's own rhythm.
  silent.abandon = [&] { return ++asked >= 40; };
  Discard sink;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = client->send(silent, sink, Recheck{5ms, nullptr});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable);
  EXPECT_TRUE(outcome.abandoned);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_FALSE(outcome.head);
  peer.release();
}

TEST_F(HttpClientRecheck, AWakeupAsksTheHookAtOnce) {
  std::atomic<bool> give_up{false};
  std::atomic<int> asked_after_wake{0};
  auto wakeup = std::make_shared<Wakeup>();
  Request silent = request();
  silent.abandon = [&] {
    if (give_up) ++asked_after_wake;
    return give_up.load();
  };
  Discard sink;
  // A wait far longer than the test: only the wake can end it.
  auto pending = std::async(std::launch::async, [&] {
    return client->send(silent, sink, Recheck{1h, wakeup});
  });
  ASSERT_TRUE(peer.wait_for_held());
  give_up = true;
  wakeup->wake();
  const Outcome outcome = pending.get();
  EXPECT_TRUE(outcome.abandoned);
  EXPECT_EQ(asked_after_wake.load(), 1);
  peer.release();
}

TEST_F(HttpClientRecheck, AWakeBeforeTheTransferEndsItsFirstWait) {
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->wake();
  Request silent = request();
  silent.abandon = [] { return true; };
  Discard sink;
  EXPECT_TRUE(client->send(silent, sink, Recheck{1h, wakeup}).abandoned);
  peer.release();
}

TEST_F(HttpClientRecheck, TheWholeRequestLimitIsATimeOut) {
  Request silent = request();
  silent.total_timeout = 300ms;
  Discard sink;
  const Outcome outcome = client->send(silent, sink);
  EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.abandoned);
  peer.release();
}

}  // namespace recheck_test
}  // namespace
}  // namespace tessaline::http_client
