// The sign-in tests' world: the hosted API stand-in over HTTPS under the
// hosted API's domain (a test CA made once per program, the name mapped to
// the loopback peer), its native sign-in routes, and a client whose
// sign-in platform can switch the native capabilities on and whose URL
// opener is a test opener that intercepts the authorization URL.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/url.h"
#include "platform/credential_store_memory.h"
#include "src/desktop_api.h"
#include "src/desktop_api/origin_policy.h"
#include "src/desktop_oidc/transaction.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/peers/hosted_api/native_sign_in.h"
#include "tests/support/test_pki.h"

namespace tessaline::sign_in_test {

inline const std::string kHost = "api" + std::string(desktop_api::kHostedApiDomainSuffix);
inline const std::string kApiBase = "https://" + kHost;
inline const platform::CredentialEntry kSavedEntry{"com.varexworks.desktop.session.v1", kApiBase};
inline const std::string kGoogleClientId = "1234-test.apps.googleusercontent.com";

// The URL opener of the tests: records every URL and hands it to `on_open`
// on a thread of its own (as a browser would act after its opener exited),
// joined when the opener goes or by join().
class TestOpener final : public platform::UrlOpener {
 public:
  ~TestOpener() override { join(); }

  std::unique_ptr<platform::OpenerLaunch> start(std::string_view url) override {
    std::lock_guard<std::mutex> hold(mutex_);
    urls_.emplace_back(url);
    if (refuse_start) return nullptr;
    if (on_open)
      threads_.emplace_back([handler = on_open, text = std::string(url)] { handler(text); });
    return std::make_unique<Launch>(exit_state);
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return urls_;
  }

  std::function<void(const std::string&)> on_open;  // set before the flow starts
  bool refuse_start = false;
  platform::OpenerLaunch::State exit_state = platform::OpenerLaunch::State::succeeded;

 private:
  struct Launch final : platform::OpenerLaunch {
    explicit Launch(State s) : state(s) {}
    State poll() override { return state; }
    void stop() override {}
    State state;
  };
  std::mutex mutex_;  // guards urls_ and threads_
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
};

struct Pki {
  std::filesystem::path dir;
  Pki() {
    char pattern[] = "/tmp/tessaline-signin-pki-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    if (dir.empty() || !test_support::make_test_pki(dir, kHost)) dir.clear();
  }
  ~Pki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

inline const Pki& pki() {
  static const Pki made;
  return made;
}

struct Capabilities {
  bool organization = false;
  bool google = false;
  std::chrono::milliseconds google_lifetime{20'000};
  std::chrono::milliseconds org_lifetime{300'000};
};

struct SignInTest : ::testing::Test {
  std::unique_ptr<test_support::hosted_api::Peer> peer;
  std::shared_ptr<test_support::hosted_api::NativeSignIn> native;
  platform::MemoryCredentialStore store;
  std::shared_ptr<TestOpener> opener = std::make_shared<TestOpener>();
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  // The pending organization sign-in of the client make_client built last,
  // the one that client cancels.
  std::shared_ptr<desktop_oidc::OrgSignInSlot> org_slot;

  void SetUp() override {
    ASSERT_FALSE(pki().dir.empty());
    peer = std::make_unique<test_support::hosted_api::Peer>(test_support::hosted_api::Peer::Options{
        "127.0.0.1", 0, (pki().dir / "leaf.pem").string(), (pki().dir / "leaf.key").string()});
    peer->add_account({"user-1", "ada@example.test", "pw-ada"});
    test_support::hosted_api::NativeSignInOptions options;
    options.google_status = {{"enabled", true}, {"linked", false}, {"client_id", kGoogleClientId}};
    options.google_password = "pw-ada";
    configure(options);
    native = std::make_shared<test_support::hosted_api::NativeSignIn>(std::move(options));
    test_support::hosted_api::install_native_sign_in(*peer, native);
    ASSERT_TRUE(peer->start());
    client = make_client({});
  }
  void TearDown() override {
    opener->join();
    peer->stop();
  }
  // Tests adjust the peer's native sign-in before it starts.
  virtual void configure(test_support::hosted_api::NativeSignInOptions&) {}

  std::unique_ptr<desktop_api::DesktopApiClient> make_client(Capabilities capabilities) {
    desktop_api::ClientOptions options;
    options.credential_store = &store;
    options.api_base_url = kApiBase;
    options.http.test_ca_file = (pki().dir / "ca.pem").string();
    options.http.test_connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(peer->port())};
    options.sign_in.native_organization_sign_in = capabilities.organization;
    options.sign_in.desktop_google_sign_in = capabilities.google;
    options.sign_in.url_opener = opener;
    options.sign_in.google_api_base_url = kApiBase;
    options.sign_in.google_attempt_lifetime = capabilities.google_lifetime;
    options.sign_in.org_transaction_lifetime = capabilities.org_lifetime;
    auto made = desktop_api::DesktopApiClient::make(std::move(options)).value();
    org_slot = std::make_shared<desktop_oidc::OrgSignInSlot>();
    desktop_api::SessionOwners owners;
    owners.org_sign_in = std::make_unique<desktop_oidc::ClientOrgSignIn>(org_slot);
    made->install_session_owners(std::move(owners));
    return made;
  }

  std::size_t requests_to(std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& request : peer->requests()) count += request.path.starts_with(prefix);
    return count;
  }
  std::optional<std::string> session() {
    return client->read_session_cookie().value().transform(
        [](const SecretString& s) { return std::string(s.view()); });
  }
};

// GET of a URL on a loopback HTTP server without following redirects; the
// Location of the answer.
inline std::string redirect_location(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->port) return {};
  httplib::Client http("127.0.0.1", *parsed->port);
  auto answer = http.Get(parsed->pathname() + "?" + parsed->query.value_or(""));
  if (!answer) return {};
  return answer->get_header_value("Location");
}

}  // namespace tessaline::sign_in_test
