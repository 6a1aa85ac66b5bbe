// The outside services of the service-connection tests, on loopback over
// HTTPS under their real host names: one test CA and one multi-name leaf
// made once per program, the scripted service peer, the scripted MCP peer
// and the OAuth token endpoint, and the reach (CA file and connect-to
// mappings) that aims the service client at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/desktop_api/origin_policy.h"
#include "src/service_connections/http.h"
#include "tests/peers/mcp/mcp.h"
#include "tests/peers/oidc_provider/oidc_provider.h"
#include "tests/peers/services/services.h"
#include "tests/support/test_pki.h"

namespace tessaline::service_connections::test {

inline constexpr const char* kTokenHost = "oauth2.googleapis.com";
inline constexpr const char* kDesktopClientId = "1234-desk.apps.googleusercontent.com";
// The hosted API under its own domain, for the commands' account checks.
inline const std::string kHostedApiHost = "api" + std::string(desktop_api::kHostedApiDomainSuffix);

struct ServicePki {
  std::filesystem::path dir;
  ServicePki() {
    char pattern[] = "/tmp/tessaline-service-pki-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    const std::vector<std::string> hosts = {test_support::services::kGitHubHost,
                                            test_support::services::kGoogleApisHost,
                                            test_support::services::kXaiHost,
                                            test_support::services::kClickUpHost,
                                            test_support::services::kGrafanaHost,
                                            test_support::mcp::kMcpHost,
                                            kTokenHost,
                                            kHostedApiHost};
    if (dir.empty() || !test_support::make_test_pki(dir, hosts)) dir.clear();
  }
  ~ServicePki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string cert() const { return (dir / "leaf.pem").string(); }
  std::string key() const { return (dir / "leaf.key").string(); }
  std::string ca() const { return (dir / "ca.pem").string(); }
};

inline const ServicePki& service_pki() {
  static const ServicePki made;
  return made;
}

struct ServiceWorld : ::testing::Test {
  std::unique_ptr<test_support::services::Peer> services;
  std::unique_ptr<test_support::mcp::Peer> mcp;
  std::unique_ptr<test_support::oidc_provider::Provider> tokens;

  void SetUp() override {
    ASSERT_FALSE(service_pki().dir.empty());
    services =
        std::make_unique<test_support::services::Peer>(service_pki().cert(), service_pki().key());
    mcp = std::make_unique<test_support::mcp::Peer>(service_pki().cert(), service_pki().key());
    tokens = std::make_unique<test_support::oidc_provider::Provider>(
        kDesktopClientId, service_pki().cert(), service_pki().key());
    ASSERT_TRUE(services->start());
    ASSERT_TRUE(mcp->start());
    ASSERT_TRUE(tokens->start());
  }
  void TearDown() override {
    services->stop();
    mcp->stop();
    tokens->stop();
  }

  ServiceReach reach() const {
    ServiceReach reach;
    reach.test_ca_file = service_pki().ca();
    reach.test_connect_to = services->connect_to();
    reach.test_connect_to.push_back(mcp->connect_to());
    reach.test_connect_to.push_back(std::string(kTokenHost) +
                                    ":443:127.0.0.1:" + std::to_string(tokens->port()));
    return reach;
  }
  ServiceClient client() const { return build_service_client(reach()).value(); }
};

inline Configuration configuration(Source source, std::string endpoint,
                                   std::vector<records::Permission> permissions = {
                                       records::Permission::read}) {
  return Configuration{source, std::move(endpoint), std::move(permissions)};
}

// The sentence of a failed result, or "ok".
template <class T>
std::string sentence(const Result<T>& result) {
  return result ? "ok" : result.error().message;
}

}  // namespace tessaline::service_connections::test
