/*
 * Joins a base origin and a route, sends the request through the bridge executor and turns a 2xx
 * reply into a JSON value. The limited GET, the command proof and the provider consent calls are
 * gates in front of terminal_metadata_request: each checks its own input first, then delegates
 * with a byte limit. A gate that fails returns before the request is built, so nothing goes out
 * for refused input.
 */
#include "src/desktop_api/metadata.h"

#include <vector>

#include "common/unicode_text.h"
#include "common/url.h"
#include "common/uuid.h"
#include "src/desktop_api/bridge.h"
#include "src/desktop_api/origin_policy.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::desktop_api {
namespace {

bool string_member_equals(const Json& object, const char* name, std::string_view expected) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The leading slash yields an empty first piece, so
// "/api/terminal/tenants/T/workspaces/W/command-grants" splits into 8 pieces with T at index 4 and
// W at index 6; a trailing "/{id}/consume" makes 10, with the id at index 8.
bool is_command_proof(std::string_view route, const Json& body) {
  const auto pieces = unicode_text::split(route, '/');
  if (pieces.size() != 8 && pieces.size() != 10) return false;
  if (!pieces[0].empty() || pieces[1] != "api" || pieces[2] != "terminal" ||
      pieces[3] != "tenants" || pieces[5] != "workspaces" || pieces[7] != "command-grants")
    return false;
  const bool consume = pieces.size() == 10;
  if (consume && (!uuid::is_canonical_uuid(pieces[8]) || pieces[9] != "consume")) return false;
  if (!records::validate_terminal_scope(pieces[4], pieces[6])) return false;
  // A size of 2 with both names present leaves no room for an extra member. These checks must
  // precede the lookups below, because operator[] on a const Json requires the key to exist.
  if (!body.is_object() || body.size() != 2 || !body.contains("request") ||
      !body.contains("signature"))
    return false;
  // The request repeats the route's tenant and workspace, so a proof made out for one workspace is
  // refused under the route of another.
  const Json& request = body["request"];
  return request.is_object() &&
         string_member_equals(request, "kind",
                              consume ? "command_consume_request" : "command_grant_request") &&
         string_member_equals(request, "tenant_id", pieces[4]) &&
         string_member_equals(request, "workspace_id", pieces[6]) && body["signature"].is_string();
}

}  // namespace

Result<Json> terminal_metadata_request(DesktopApiClient& client, std::string_view base,
                                       std::string_view route, const std::optional<Json>& body,
                                       std::optional<std::size_t> limit) {
  // The ids inside a route are identifiers, and dots alone are identifiers:
  // a route that the URL parser would resolve to another path is refused.
  if ((route != "/api/auth/me" && !route.starts_with("/api/terminal/")) ||
      !url::keeps_path_segments(route.substr(0, route.find('?'))))
    return fail("Invalid terminal metadata route.");
  while (base.ends_with('/')) base.remove_suffix(1);
  // The base has lost its trailing slashes by now, so the route's own leading slash is the single
  // separator.
  std::string text(base);
  text += route;

  DesktopApiRequest request;
  request.url = text;
  request.method = body ? "POST" : "GET";
  request.headers = {{"content-type", "application/json"}};
  // The replace handler turns invalid UTF-8 inside a string into U+FFFD, where the default handler
  // would throw.
  if (body)
    request.body =
        DesktopBodyText{SecretString(body->dump(-1, ' ', false, Json::error_handler_t::replace))};

  const url::Url url = TRY(check_bridge_url(text));
  const DesktopApiResponse response = TRY(desktop_api_bridge_request(client, request, url, limit));
  if (response.status < 200 || response.status > 299)
    return fail("Terminal metadata request denied (" + std::to_string(response.status) + ").",
                response.status == 404 ? Error::Kind::not_found : Error::Kind::other);
  // With exceptions off, a syntax error comes back as a discarded value. An empty 2xx body is such
  // an error too, so a route that answers without content fails here.
  Json value = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("Invalid terminal metadata response.");
  return value;
}

Result<Json> terminal_metadata_request_limited(DesktopApiClient& client, std::string_view base,
                                               std::string_view route, std::size_t limit) {
  if (limit < 1 || limit > kMaxMetadataLimit) return fail("Terminal metadata limit invalid.");
  return terminal_metadata_request(client, base, route, std::nullopt, limit);
}

Result<Json> parse_native_command_proof_request(DesktopApiClient& client, std::string_view base,
                                                std::string_view route, const Json& body) {
  if (!is_command_proof(route, body)) return fail("Invalid native command proof request.");
  return terminal_metadata_request(client, base, route, body, kProofAndConsentLimit);
}

Result<Json> request_provider_consent_metadata(DesktopApiClient& client, std::string_view base,
                                               std::string_view route, const Json& body) {
  TRY(check_native_provider_consent_request(route, body));
  return terminal_metadata_request(client, base, route, body, kProofAndConsentLimit);
}

}  // namespace tessaline::desktop_api
