// The rule a service-connection configuration passes before any use: the
// allowed actions, the discovery-only sources, the fixed public API
// addresses and the shape of a user-given HTTPS address.
#include "src/service_connections/configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/records/compact_text.h"

namespace tessaline::service_connections {
namespace {
namespace configuration_test {

using records::Permission;

// A row compares the whole sentence, so these literals must match the validator's messages byte
// for byte; a reworded message has to be changed here too.
constexpr char kDistinct[] = "Choose distinct allowed actions.";
constexpr char kDiscovery[] = "This source currently supports discovery only. Select Read.";
constexpr char kDestination[] = "Invalid service destination.";
constexpr char kEnter[] = "Enter the service HTTPS URL.";
constexpr char kShape[] = "Use an HTTPS URL without credentials, query or fragment.";

// Reduces a check to one string: the accepted configuration as compact text, or the message of the
// refusal. That lets a table row state either result in the same field.
std::string outcome(Source source, std::string endpoint, std::vector<Permission> permissions) {
  auto checked =
      validate_service_configuration({source, std::move(endpoint), std::move(permissions)});
  // The whole record is compared, so a rewritten endpoint or reordered permissions would show. The
  // row that passes update before read expects them back in that order.
  return checked ? records::write_compact_text(*checked) : checked.error().message;
}

// Rows with two possible faults also fix the order of the checks. Grok with read and update and an
// empty endpoint expects the discovery sentence, and GitHub with no permission and an empty
// endpoint expects the one about distinct actions.
TEST(ServiceConfigurationRule, Table) {
  const std::vector<Permission> read{Permission::read};
  // The field named outcome hides the function of that name only inside this struct; the call in
  // the loop below still reaches the function.
  struct Case {
    const char* what;
    Source source;
    std::string endpoint;
    std::vector<Permission> permissions;
    std::string outcome;
  };
  // Fixed and user-given addresses follow different rules. For GitHub one added slash or a change
  // of case is refused, while Grafana's "/org///" is trimmed to "/org" and its capitals are kept.
  // A lone "?" or "#" is refused as well, so the mark itself counts even when nothing follows it.
  // "///" gets the same sentence as an empty MCP endpoint.
  const Case cases[] = {
      {"no permission", Source::github, "", {}, kDistinct},
      {"read twice", Source::github, "", {Permission::read, Permission::read}, kDistinct},
      {"five entries",
       Source::github,
       "",
       {Permission::read, Permission::create, Permission::update, Permission::delete_,
        Permission::read},
       kDistinct},
      {"grok read and update",
       Source::grok,
       "",
       {Permission::read, Permission::update},
       kDiscovery},
      {"mcp update only", Source::mcp, "https://mcp.example.com", {Permission::update}, kDiscovery},
      {"mcp read, empty endpoint", Source::mcp, "", read, kEnter},
      {"github empty", Source::github, "", read,
       R"({"source":"github","endpoint":"https://api.github.com","permissions":["read"]})"},
      {"github fixed", Source::github, "https://api.github.com", read,
       R"({"source":"github","endpoint":"https://api.github.com","permissions":["read"]})"},
      {"github fixed with slash", Source::github, "https://api.github.com/", read, kDestination},
      {"github in upper case", Source::github, "https://API.GITHUB.COM", read, kDestination},
      {"drive empty", Source::google_drive, "", read,
       R"({"source":"google_drive","endpoint":"https://www.googleapis.com/drive/v3","permissions":["read"]})"},
      {"grok empty", Source::grok, "", read,
       R"({"source":"grok","endpoint":"https://api.x.ai/v1","permissions":["read"]})"},
      {"clickup elsewhere", Source::clickup, "https://api.clickup.com/api/v3", read, kDestination},
      {"clickup fixed", Source::clickup, "https://api.clickup.com/api/v2", read,
       R"({"source":"clickup","endpoint":"https://api.clickup.com/api/v2","permissions":["read"]})"},
      {"grafana slashes", Source::grafana, "https://grafana.example.com/org///", read,
       R"({"source":"grafana","endpoint":"https://grafana.example.com/org","permissions":["read"]})"},
      {"grafana bare host keeps its spelling",
       Source::grafana,
       "https://Grafana.Example.com",
       {Permission::update, Permission::read},
       R"({"source":"grafana","endpoint":"https://Grafana.Example.com","permissions":["update","read"]})"},
      {"grafana port", Source::grafana, "https://grafana.example.com:3000", read,
       R"({"source":"grafana","endpoint":"https://grafana.example.com:3000","permissions":["read"]})"},
      {"grafana http", Source::grafana, "http://grafana.example.com", read, kShape},
      {"grafana user", Source::grafana, "https://me@grafana.example.com", read, kShape},
      {"grafana password", Source::grafana, "https://me:pw@grafana.example.com", read, kShape},
      {"grafana query", Source::grafana, "https://grafana.example.com/?x=1", read, kShape},
      {"grafana lone ?", Source::grafana, "https://grafana.example.com?", read, kShape},
      {"grafana lone #", Source::grafana, "https://grafana.example.com#", read, kShape},
      {"mcp fragment", Source::mcp, "https://mcp.example.com/mcp#x", read, kShape},
      {"not a URL", Source::grafana, "grafana.example.com", read, kEnter},
      {"only slashes", Source::mcp, "///", read, kEnter},
  };
  // All rows fail at the same source line, so the row's name is added to tell them apart.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.source, c.endpoint, c.permissions), c.outcome) << c.what;
}

// The limit of 1,024 bytes applies to the address left after its trailing slashes are removed, not
// to the text as typed.
TEST(ServiceConfigurationRule, EndpointLengthAfterTrimming) {
  const std::string head = "https://grafana.example.com/";
  // The head is 28 bytes long, so 996 letters bring the address to exactly 1,024.
  const std::string exact = head + std::string(1'024 - head.size(), 'p');
  // The input has 1,027 bytes and passes, because the three slashes do not count. Finding the full
  // address in the outcome means acceptance, since no refusal sentence contains it.
  EXPECT_NE(outcome(Source::grafana, exact + "///", {Permission::read}).find(exact),
            std::string::npos);
  // One more letter leaves 1,025 bytes after the slash is trimmed, the smallest length over the
  // limit. It is refused with the general sentence on the URL's shape.
  EXPECT_EQ(outcome(Source::grafana, exact + "p/", {Permission::read}),
            "Use an HTTPS URL without credentials, query or fragment.");
}

}  // namespace configuration_test
}  // namespace
}  // namespace tessaline::service_connections
