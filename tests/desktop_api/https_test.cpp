// The client against an HTTPS peer under the hosted API's domain: a test CA
// made for the run, the name mapped to the loopback peer, the cookie round
// trip over TLS.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/support/test_pki.h"

namespace tessaline::desktop_api {
namespace {
namespace https_test {

// Built from the policy's own suffix, so the host stays within the hosted API's domain if that
// suffix changes.
const std::string kHost = "api" + std::string(kHostedApiDomainSuffix);

TEST(BridgeExecutorHttps, CookieRoundTripWithTestCa) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
  // the path is taken from it only after the call.
  char pattern[] = "/tmp/tessaline-pki-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_TRUE(test_support::make_test_pki(dir, kHost));

  // Port 0 lets the system pick a free port, so peer.port() is read only after start().
  test_support::hosted_api::Peer peer(
      {"127.0.0.1", 0, (dir / "leaf.pem").string(), (dir / "leaf.key").string()});
  peer.add_account({"user-1", "ada@example.test", "pw-ada"});
  ASSERT_TRUE(peer.start());

  platform::MemoryCredentialStore store;
  ClientOptions options;
  options.credential_store = &store;
  options.api_base_url = "https://" + kHost;
  options.http.test_ca_file = (dir / "ca.pem").string();
  options.http.test_connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(peer.port())};
  auto client = DesktopApiClient::make(std::move(options)).value();

  // The client is captured by reference, so the same helper uses the new client once the variable
  // is reassigned below.
  auto send = [&](std::string method, std::string path,
                  std::optional<DesktopRequestBody> body = std::nullopt) {
    DesktopApiRequest request{"https://" + kHost + path,
                              std::move(method),
                              {{"content-type", "application/json"}},
                              std::move(body)};
    auto url = check_bridge_url(request.url);
    EXPECT_TRUE(url) << url.error().message;
    return desktop_api_bridge_request(*client, request, *url, std::nullopt);
  };
  auto signed_in =
      send("POST", "/api/auth/login",
           DesktopBodyText{SecretString(R"({"email":"ada@example.test","password":"pw-ada"})")});
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->status, 200);
  // The saved session is filed under the API base URL, here without a port.
  EXPECT_TRUE(store.read({"com.varexworks.desktop.session.v1", "https://" + kHost}).value());
  auto me = send("GET", "/api/auth/me");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(Json::parse(me->body)["user"]["id"], "user-1");

  // Without the test CA the peer's certificate is refused.
  ClientOptions untrusting;
  untrusting.credential_store = &store;
  untrusting.api_base_url = "https://" + kHost;
  // The mapping is the same as before, so the missing CA is the only difference in the connection.
  untrusting.http.test_connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(peer.port())};
  client = DesktopApiClient::make(std::move(untrusting)).value();
  auto refused = send("GET", "/api/auth/me");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Unable to reach the API: "))
      << refused.error().message;

  // The peer is stopped before its certificate and key files are removed.
  peer.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace https_test
}  // namespace
}  // namespace tessaline::desktop_api
