// Where the desktop may send hosted-API requests and what they may carry:
// the API origin derived from the base URL, the bridge's URL and origin
// rule, the request headers it never forwards, the reply header map, the
// session cookie out of a Set-Cookie value, the routes the native code owns,
// and the checks of the signed provider-consent requests.
//
// Pure functions: no state, no lock; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/url.h"
#include "src/http_client.h"

namespace tessaline::desktop_api {

inline constexpr std::string_view kSessionCookieName = "quarrymint_session";
inline constexpr std::string_view kSessionCookiePrefix = "quarrymint_session=";

// The hosted API runs below this domain; any https host under it is an
// allowed origin (fixed when the program is built).
inline constexpr std::string_view kHostedApiDomainSuffix = ".varexworks.com";

// The origin serialisation of base, which must be written in canonical
// origin form (trailing slashes allowed) and pass the bridge's origin rule.
Result<std::string> parse_api_origin(std::string_view base);

// The URL the bridge may send: absolute, no user info or fragment, an
// "/api/" route that is not a native sign-in route, an allowed origin.
Result<url::Url> check_bridge_url(std::string_view text);

bool is_refused_request_header(std::string_view name);

using HeaderMap = std::map<std::string, std::string>;

// Lower-case names; Set-Cookie and values with bytes outside visible ASCII
// and tab left out; repeated names joined with ", ".
HeaderMap response_header_map(const std::vector<http_client::Header>& headers);

struct SetCookieOutcome {
  enum class Kind { not_session_cookie, cleared, session_cookie };
  Kind kind = Kind::not_session_cookie;
  std::string cookie;  // "quarrymint_session=<value>" for session_cookie
};

SetCookieOutcome parse_session_set_cookie(std::string_view value);

// The percent-decoded path with ASCII letters lower-cased, each decoded
// byte kept as one byte; "Invalid API path." for a bad escape.
Result<std::string> decode_api_path(std::string_view path);

Result<void> check_provider_consents_route(const url::Url& url);
Result<void> check_native_provider_consent_request(std::string_view path, const Json& body);
Result<void> check_native_provider_policy_request(std::string_view path, const Json& body);

bool not_json_content_type(const std::optional<std::string>& value);

// Every byte a visible ASCII character, a space or a tab: a header value
// that may be read as text.
bool is_visible_ascii_or_tab(std::string_view value);

}  // namespace tessaline::desktop_api
