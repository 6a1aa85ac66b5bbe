/*
 * Judges a configuration and hands it back ready for use, stopping at the first rule that fails:
 * permissions first, then what the source supports, then its address. Only the endpoint is ever
 * rewritten. A source with a fixed address has it filled in, and that address then passes the same
 * URL checks as one the user typed.
 */
#include "src/service_connections/configuration.h"

#include <algorithm>
#include <string>

#include "common/url.h"

namespace tessaline::service_connections {
namespace {

bool distinct_actions(const std::vector<records::Permission>& permissions) {
  // The size bound also keeps the pairwise loop short: four permissions need six comparisons.
  if (permissions.empty() || permissions.size() > 4) return false;
  for (std::size_t i = 0; i < permissions.size(); ++i)
    for (std::size_t j = i + 1; j < permissions.size(); ++j)
      if (permissions[i] == permissions[j]) return false;
  return true;
}

bool discovery_only(Source source) {
  return source == Source::grok || source == Source::mcp;
}

}  // namespace

std::string_view fixed_service_endpoint(Source source) {
  switch (source) {
    case Source::github:
      return "https://api.github.com";
    case Source::google_drive:
      return "https://www.googleapis.com/drive/v3";
    case Source::grok:
      return "https://api.x.ai/v1";
    case Source::clickup:
      return "https://api.clickup.com/api/v2";
    case Source::grafana:
    case Source::mcp:
      break;
  }
  return {};
}

Result<Configuration> validate_service_configuration(Configuration configuration) {
  // This has to come before the discovery test, because all_of is true for an empty list. After
  // both tests a discovery-only source holds exactly one permission, Read.
  if (!distinct_actions(configuration.permissions)) return fail("Choose distinct allowed actions.");
  if (discovery_only(configuration.source) &&
      !std::ranges::all_of(configuration.permissions,
                           [](records::Permission p) { return p == records::Permission::read; }))
    return fail("This source currently supports discovery only. Select Read.");
  // The fixed address is compared as typed, before any slash is removed:
  // anything but the exact text is another destination.
  if (const std::string_view fixed = fixed_service_endpoint(configuration.source); !fixed.empty()) {
    if (!configuration.endpoint.empty() && configuration.endpoint != fixed)
      return fail("Invalid service destination.");
    configuration.endpoint = std::string(fixed);
  }
  std::string& endpoint = configuration.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The parsed form serves only the checks below; the text that is returned is the endpoint as
  // spelled, so parsing never changes it.
  auto parsed = url::parse(endpoint);
  if (!parsed) return fail("Enter the service HTTPS URL.");
  const url::Url& address = *parsed;
  // The length is counted in bytes after the slashes are gone: 1,024 bytes followed by "//" still
  // pass.
  const bool shaped = address.scheme == "https" && address.host && !address.host->empty() &&
                      address.username.empty() && address.password.empty() && !address.query &&
                      !address.fragment && endpoint.size() <= kServiceEndpointLimit;
  if (!shaped) return fail("Use an HTTPS URL without credentials, query or fragment.");
  return configuration;
}

}  // namespace tessaline::service_connections
