// The connection account check against the hosted API stand-in over HTTPS
// under the hosted API's domain: the main window only, the identity
// answer's shapes, and an account change while the request runs.
#include "src/desktop_api/service_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/credential_store_memory.h"
#include "src/desktop_api/origin_policy.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/test_pki.h"

namespace tessaline::service_connections {
namespace {
namespace service_connections_test {

// The certificate, the client's base URL and the connection override share this name, so the
// client sees a host under the hosted domain although the peer listens on loopback.
const std::string kHost = "api" + std::string(desktop_api::kHostedApiDomainSuffix);
const std::string kOrigin = "https://" + kHost;

// Runs a local HTTPS peer whose identity answer a test can replace, and a client that trusts the
// peer's test CA. Tests go through check(), which folds success and failure into one string to
// compare.
struct ConnectionAccount : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<test_support::hosted_api::Peer> peer;
  platform::MemoryCredentialStore store;
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  // Atomic because the peer's threads raise it while the test thread reads it.
  std::atomic<int> me_requests{0};
  std::mutex me_mutex;  // guards me_body, read on the peer's threads
  std::string me_body = R"({"user":{"id":"user-1","email":"ada@example.test"}})";
  void answer_me(std::string body) {
    std::lock_guard<std::mutex> hold(me_mutex);
    me_body = std::move(body);
  }

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/tessaline-account-pki-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_TRUE(test_support::make_test_pki(dir, kHost));
    // Port 0 lets the system pick a free port. The real number is therefore read with port() after
    // start(), when the client options are built.
    peer = std::make_unique<test_support::hosted_api::Peer>(test_support::hosted_api::Peer::Options{
        "127.0.0.1", 0, (dir / "leaf.pem").string(), (dir / "leaf.key").string()});
    peer->route("GET", "/api/auth/me",
                [this](const httplib::Request&, httplib::Response& response) {
                  ++me_requests;
                  std::lock_guard<std::mutex> hold(me_mutex);
                  response.set_content(me_body, "application/json");
                });
    ASSERT_TRUE(peer->start());
    desktop_api::ClientOptions options;
    // The client gets a pointer to the fixture's store. The store is declared before the client,
    // so it is destroyed after it.
    options.credential_store = &store;
    options.api_base_url = kOrigin;
    options.http.test_ca_file = (dir / "ca.pem").string();
    // Sends connections for kHost on port 443 to the peer's loopback port. The URL keeps the
    // hosted name, which is the name the test certificate was made for.
    options.http.test_connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(peer->port())};
    client = desktop_api::DesktopApiClient::make(std::move(options)).value();
  }
  void TearDown() override {
    // The route handler uses the counter, the mutex and the body, which are declared after the
    // peer and so destroyed before it. The peer has to stop here, while they still exist.
    peer->stop();
    std::filesystem::remove_all(dir);
  }
  // Returns the error sentence, or the account id and generation joined by '@', such as
  // "user-1@0".
  std::string check(std::optional<shell::Window> window = shell::Window{"main"}) {
    auto account = require_signed_in_account(window, *client, kOrigin);
    if (!account) return account.error().message;
    return account->account_id + "@" + std::to_string(account->account_generation);
  }
};

TEST_F(ConnectionAccount, OnlyTheMainWindowAsksTheHostedApi) {
  // The label must match "main" exactly: other case, a trailing space or an empty label is
  // refused, and so is a missing window.
  for (const char* label : {"Main", "main ", "MAIN", "settings", ""})
    EXPECT_EQ(check(shell::Window{label}), kNeedsMainWindow) << label;
  EXPECT_EQ(check(std::nullopt), kNeedsMainWindow);
  EXPECT_EQ(me_requests.load(), 0) << "no request for a refused window";
  const std::string first = check();
  EXPECT_EQ(first, "user-1@" + std::to_string(client->account_generation()));
  EXPECT_EQ(check(), first) << "two calls without a change agree";
  // Two accepted checks made two requests, so the second answer did not come from a cached
  // identity.
  EXPECT_EQ(me_requests.load(), 2);
}

// An account is accepted when "user" is an object whose "id" is a non-empty string; extra fields
// do not matter. Other shapes, including a wrapping array, read as not signed in.
TEST_F(ConnectionAccount, IdentityAnswerShapes) {
  struct Case {
    const char* body;
    std::string outcome;
  };
  // Reading an identity does not change the account, so one generation suffix serves every case.
  std::string gen = "@";
  gen.append(std::to_string(client->account_generation()));
  const Case cases[] = {
      {R"({"user":{"id":"u-\u00e9 1","extra":true},"tenant":{}})", "u-\u00e9 1" + gen},
      {R"({"user":{"id":""}})", "Sign in to Tessaline first."},
      {R"({"user":{"id":42}})", "Sign in to Tessaline first."},
      {R"({"user":{"email":"ada@example.test"}})", "Sign in to Tessaline first."},
      {R"({"user":null})", "Sign in to Tessaline first."},
      {R"({"account":{"id":"user-1"}})", "Sign in to Tessaline first."},
      {R"([{"user":{"id":"user-1"}}])", "Sign in to Tessaline first."},
  };
  for (const Case& c : cases) {
    answer_me(c.body);
    EXPECT_EQ(check(), c.outcome) << c.body;
  }
}

TEST_F(ConnectionAccount, AccountChangeDuringTheRequest) {
  // Changes the account while the identity request is being served. The hook passes the client's
  // current generation, because a stale one would make the change be skipped.
  peer->set_request_hook([this](const httplib::Request& request) {
    if (request.path == "/api/auth/me")
      (void)client->apply_session_change(std::nullopt, false, client->account_generation());
  });
  // The identity request notices the change itself and its sentence is
  // passed on; a change after it returned gives "Account changed. Retry.".
  const std::string changed = check();
  EXPECT_TRUE(changed == "Account session changed during this request." ||
              changed == "Account changed. Retry.")
      << changed;
}

TEST_F(ConnectionAccount, HostedApiRefusalIsPassedOn) {
  // Takes the place of the route set in SetUp. The status it sets has to appear in the sentence
  // that check() returns.
  peer->route("GET", "/api/auth/me", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("{}", "application/json");
  });
  EXPECT_EQ(check(), "Terminal metadata request denied (404).");
}

}  // namespace service_connections_test
}  // namespace
}  // namespace tessaline::service_connections
