// The bridge's copies of the session cookie and of a password sign-in: the
// "cookie" header it adds, and the password body of "desktop_api_request"
// from the shell's request text through the dispatcher to the request sent.
// Every block released while the secret is watched was wiped first.
#include "src/desktop_api/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/desktop_api/origin_policy.h"
#include "tests/lib/headless_app.h"
#include "tests/secret_wipe/loopback_peer.h"
#include "tests/secret_wipe/release_recorder.h"

namespace tessaline::test_support {
namespace {
namespace bridge_test {

constexpr std::string_view kCookieValue = "cookie-0d7e4b19a6c35f82";
constexpr std::string_view kPassword = "pw-6a1f9c0e3b7d4852";
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 2\r\n"
    "Connection: close\r\n\r\n"
    "{}";
constexpr std::string_view kSignedIn =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Set-Cookie: quarrymint_session=s-after-sign-in; Path=/; HttpOnly\r\n"
    "Content-Length: 2\r\n"
    "Connection: close\r\n\r\n"
    "{}";

std::unique_ptr<desktop_api::DesktopApiClient> new_client(platform::CredentialStore& store) {
  desktop_api::ClientOptions options;
  options.credential_store = &store;
  options.api_base_url = "http://127.0.0.1:8787";
  options.http.connect_timeout = std::chrono::milliseconds(2'000);
  return desktop_api::DesktopApiClient::make(std::move(options)).value();
}

TEST(SecretWipe, BridgeCookieHeader) {
  LoopbackPeer peer(kReply, 8787);
  ASSERT_TRUE(peer.listening()) << "port 8787 busy";
  ReleaseWatch watch({kCookieValue});
  {
    platform::MemoryCredentialStore store;
    auto client = new_client(store);
    SecretString cookie("quarrymint_session=");
    cookie.append(kCookieValue);
    ASSERT_TRUE(
        client->apply_session_change(std::move(cookie), true, client->account_generation()));
    desktop_api::DesktopApiRequest request{"http://127.0.0.1:8787/api/test/echo", "GET", {}, {}};
    auto url = desktop_api::check_bridge_url(request.url);
    ASSERT_TRUE(url);
    auto reply = desktop_api::desktop_api_bridge_request(*client, request, *url, std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(peer.last_request().find(kCookieValue), std::string_view::npos);
  }
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

// The whole way of a password: the request text (one headless line's
// arguments), the dispatcher's record argument, the bridge's request record
// and the bytes sent.
TEST(SecretWipe, PasswordSignInBody) {
  LoopbackPeer peer(kSignedIn, 8787);
  ASSERT_TRUE(peer.listening()) << "port 8787 busy";
  ReleaseWatch watch({kPassword});
  {
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    lib::StartupParts parts;
    parts.new_desktop_api_client = [store] {
      return Result<std::unique_ptr<desktop_api::DesktopApiClient>>(new_client(*store));
    };
    HeadlessApp app(parts);
    SecretString text(
        R"({"request":{"url":"http://127.0.0.1:8787/api/auth/login","method":"POST",)"
        R"("headers":{"content-type":"application/json"},"body":{"kind":"text","value":)"
        R"("{\"email\":\"ada@example.test\",\"password\":\"escaped\\\"quote-)");
    text.append(kPassword);
    text.append(R"(\"}"}}})");
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    app.app().invoke("desktop_api_request",
                     shell::InvokePayload(std::make_shared<const SecretString>(std::move(text))),
                     "main",
                     shell::Responder([answered](bool ok, Json) { answered->set_value(ok); }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_NE(peer.last_request().find(kPassword), std::string_view::npos);
  }
  EXPECT_GT(watch.released(), 0u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

}  // namespace bridge_test
}  // namespace
}  // namespace tessaline::test_support
