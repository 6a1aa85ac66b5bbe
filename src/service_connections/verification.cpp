/*
 * Proves a credential by fetching one endpoint and looking for a member of the expected type in
 * the JSON reply, then optionally turns a reply into item texts. A `Route` describes each plain
 * source, so one path serves them all, while MCP branches off to its own run. The items come from
 * the verification reply or from a second request, as the route says.
 */
#include "src/service_connections/verification.h"

#include <algorithm>

#include "src/service_connections/items.h"
#include "src/service_connections/mcp.h"

namespace tessaline::service_connections {
namespace {

// How one plain source is verified and listed.
struct Route {
  std::string_view verification;
  std::string_view member;        // checked in the verification reply
  bool member_is_number = false;  // otherwise: "user" object or an array
  std::string_view refused;
  std::string_view listing;       // empty: the verification reply is listed
  std::string_view array_member;  // empty: the listing reply itself
  std::string_view name;
  std::string_view identifier;  // empty: single-member items
};

Route route_of(Source source) {
  switch (source) {
    case Source::github:
      return {"/user",
              "id",
              true,
              "GitHub did not confirm an authenticated account.",
              "/user/repos?per_page=50&sort=updated",
              "",
              "full_name",
              ""};
    case Source::google_drive:
      return {"/about?fields=user(displayName)",
              "user",
              false,
              "Drive did not confirm an authenticated account.",
              "/files?pageSize=50&fields=files(id,name,mimeType)&q=trashed%3Dfalse",
              "files",
              "name",
              "id"};
    case Source::grok:
      return {"/models", "data", false, "xAI did not confirm model access.", "", "data", "id", ""};
    case Source::grafana:
      return {"/api/org",
              "id",
              true,
              "Grafana did not confirm an authenticated organization.",
              "/api/search?type=dash-db&limit=50",
              "",
              "title",
              "uid"};
    case Source::clickup:
    case Source::mcp:
      break;
  }
  // ClickUp's route stands after the switch so that every path returns a value. An mcp source
  // would get it too, but the caller branches off before it asks for a route.
  return {"/team", "teams", false,  "ClickUp did not confirm authorized workspaces.",
          "",      "teams", "name", "id"};
}

bool verified(const Route& route, Source source, const Json& reply) {
  if (!reply.is_object()) return false;
  auto member = reply.find(route.member);
  if (member == reply.end()) return false;
  if (route.member_is_number) return member->is_number();
  // Drive's "user" must be an object; xAI's "data" and ClickUp's "teams" must be arrays, and an
  // empty array passes.
  return source == Source::google_drive ? member->is_object() : member->is_array();
}

// The result refers into `reply` or to a static null, so `reply` must stay alive while the items
// are read.
const Json& listing_array(const Route& route, const Json& reply) {
  static const Json kNone;
  if (route.array_member.empty()) return reply;
  if (!reply.is_object()) return kNone;
  auto found = reply.find(route.array_member);
  return found == reply.end() ? kNone : *found;
}

}  // namespace

Result<std::vector<std::string>> service_verify_and_list(const ServiceReach& reach,
                                                         const Configuration& configuration,
                                                         std::string_view credential, bool listing,
                                                         std::function<bool()> abandon) {
  // Refused before any request goes out. A verification alone does not need the read permission.
  if (listing && std::ranges::find(configuration.permissions, records::Permission::read) ==
                     configuration.permissions.end()) {
    return fail(std::string(kReadDisabled));
  }
  const ServiceClient client = TRY(build_service_client(reach, std::move(abandon)));
  if (configuration.source == Source::mcp)
    return run_mcp_listing(client, configuration, credential, listing);

  const Route route = route_of(configuration.source);
  const Json reply = TRY(service_get_json(client, configuration, credential, route.verification));
  if (!verified(route, configuration.source, reply)) return fail(std::string(route.refused));
  if (!listing) return std::vector<std::string>{};

  Json listed;
  // For xAI and ClickUp the verification reply already holds the items. `listed` is declared
  // outside the block below so that this pointer stays valid after it.
  const Json* source_reply = &reply;
  if (!route.listing.empty()) {
    // A run given up during the verification sends no second request.
    if (client.abandoned()) return fail(std::string(kServiceUnreachable));
    listed = TRY(service_get_json(client, configuration, credential, route.listing));
    source_reply = &listed;
  }
  const Json& array = listing_array(route, *source_reply);
  // GitHub and xAI take this way: their items consist of the name member alone.
  if (route.identifier.empty()) return list_text_items(array, route.name);
  return list_named_items(array, route.name, route.identifier);
}

}  // namespace tessaline::service_connections
