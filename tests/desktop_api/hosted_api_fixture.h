// A hosted API peer on the development origin's port 8787 and a client
// pointed at it, for the bridge, sign-in and metadata tests. The tests of
// this directory share ctest's lock on that port.
#pragma once

#include <gtest/gtest.h>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/desktop_api/bridge.h"
#include "src/desktop_api/origin_policy.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::desktop_api {

// The loopback address and the name localhost share port 8787 but are two different origin
// strings, so a test can pass the second one as base to leave the client's own origin without
// leaving the allowed ones.
inline const char kApiBase[] = "http://127.0.0.1:8787";
inline const char kOtherAllowedOrigin[] = "http://localhost:8787";
// The second member has to repeat kApiBase exactly, because saved_present() looks the session up
// under this pair.
inline const platform::CredentialEntry kSavedEntry{"com.varexworks.desktop.session.v1",
                                                   "http://127.0.0.1:8787"};

// The client's options hold a plain pointer to store, so client is declared after it: members are
// destroyed in reverse order and the client goes first.
struct HostedApiTest : ::testing::Test {
  test_support::hosted_api::Peer peer;
  platform::MemoryCredentialStore store;
  std::unique_ptr<DesktopApiClient> client;

  // A fatal failure here keeps the test body from running, so no test meets the client while it is
  // still null.
  void SetUp() override {
    peer.add_account({"user-1", "ada@example.test", "pw-ada"});
    peer.add_account({"user-2", "bob@example.test", "pw-bob"});
    ASSERT_TRUE(peer.start()) << "port 8787 busy";
    client = new_client();
  }

  // Every client made here shares the fixture's store, so a second one starts with whatever the
  // first has saved. The short timeouts keep a stalled peer from holding up the run.
  std::unique_ptr<DesktopApiClient> new_client() {
    ClientOptions options;
    options.credential_store = &store;
    options.api_base_url = kApiBase;
    options.http.connect_timeout = std::chrono::milliseconds(2'000);
    options.http.low_speed_time = std::chrono::seconds(1);
    return DesktopApiClient::make(std::move(options)).value();
  }

  Result<DesktopApiResponse> send(std::string method, std::string path,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::optional<DesktopRequestBody> body = std::nullopt,
                                  std::optional<std::size_t> limit = std::nullopt,
                                  std::string base = kApiBase, DesktopApiClient* via = nullptr) {
    DesktopApiRequest request{base + path, std::move(method), std::move(headers), std::move(body)};
    // A URL that fails this check returns its error here, before the bridge is called.
    auto url = check_bridge_url(request.url);
    if (!url) return fail(url.error());
    return desktop_api_bridge_request(via ? *via : *client, request, *url, limit);
  }

  Result<DesktopApiResponse> login(const char* email = "ada@example.test",
                                   const char* password = "pw-ada", std::string base = kApiBase) {
    Json body = {{"email", email}, {"password", password}};
    return send("POST", "/api/auth/login", {{"content-type", "application/json"}},
                DesktopBodyText{SecretString(body.dump())}, std::nullopt, std::move(base));
  }

  // Gives nullopt when the client holds no session. The text is copied into its own string, so it
  // outlives the SecretString it came from.
  std::optional<std::string> session() {
    return client->read_session_cookie().value().transform(
        [](const SecretString& s) { return std::string(s.view()); });
  }
  // Reads the store itself and not the client, so it tells what was saved apart from what is held
  // in memory.
  bool saved_present() { return store.read(kSavedEntry).value().has_value(); }
};

}  // namespace tessaline::desktop_api
