// The client against an HTTPS peer under the hosted API's domain: a test CA
// made for the run, the name mapped to the loopback peer, the cookie round
// trip over TLS.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/support/process.h"

namespace tessaline::desktop_api {
namespace {

const std::string kHost = "api" + std::string(kHostedApiDomainSuffix);

// Creates a CA and a leaf certificate for kHost in `dir` with the openssl
// program; the keys live only as long as the test's directory.
bool make_test_pki(const std::filesystem::path& dir) {
  auto run = [](std::vector<std::string> argv) {
    auto out = testing::run_program(argv);
    if (out.exit_code != 0) ADD_FAILURE() << argv[1] << ": " << out.err;
    return out.exit_code == 0;
  };
  std::ofstream(dir / "leaf.ext") << "subjectAltName=DNS:" << kHost
                                  << "\nbasicConstraints=CA:FALSE\n";
  const std::string d = dir.string() + "/";
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              d + "ca.key",
              "-out",
              d + "ca.pem",
              "-days",
              "1",
              "-subj",
              "/CN=Tessaline test CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "leaf.key", "-out", d + "leaf.csr", "-subj",
              "/CN=" + kHost}) &&
         run({"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey",
              d + "ca.key", "-CAcreateserial", "-out", d + "leaf.pem", "-days", "1", "-extfile",
              d + "leaf.ext"});
}

TEST(BridgeExecutorHttps, CookieRoundTripWithTestCa) {
  char pattern[] = "/tmp/tessaline-pki-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_TRUE(make_test_pki(dir));

  testing::hosted_api::Peer peer(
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
  auto signed_in = send("POST", "/api/auth/login",
                        DesktopBodyText{R"({"email":"ada@example.test","password":"pw-ada"})"});
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->status, 200);
  EXPECT_TRUE(store.read({"com.varexworks.desktop.session.v1", "https://" + kHost}).value());
  auto me = send("GET", "/api/auth/me");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(Json::parse(me->body)["user"]["id"], "user-1");

  // Without the test CA the peer's certificate is refused.
  ClientOptions untrusting;
  untrusting.credential_store = &store;
  untrusting.api_base_url = "https://" + kHost;
  untrusting.http.test_connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(peer.port())};
  client = DesktopApiClient::make(std::move(untrusting)).value();
  auto refused = send("GET", "/api/auth/me");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Unable to reach the API: "))
      << refused.error().message;

  peer.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaline::desktop_api
