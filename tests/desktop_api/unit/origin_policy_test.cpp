/*
 * Fixes which URLs, origins, headers, cookies and consent requests the desktop bridge lets
 * through, and the exact message for those it refuses. The tests call the policy functions
 * directly with literal input, so there is no server and no state shared between them. Most work
 * at a boundary: an accepted spelling stands next to a refused one that differs in a single
 * detail. A message also shows which rule caught the input, so reordering the checks in the policy
 * can fail a test even when the same input is still refused.
 */
#include "src/desktop_api/origin_policy.h"

#include <gtest/gtest.h>

namespace tessaline::desktop_api {
namespace {
namespace origin_policy_test {

// An accepted URL becomes the empty string, matching the empty `error` entries in the table below.
std::string error_of(const Result<url::Url>& result) {
  return result ? "" : result.error().message;
}

// Local hosts need plain http and port 8787, so a missing port, which means 80, is refused. The
// hosted origin needs https on its default port: `:443` passes because it names that same port,
// and `:8443` does not. The path must start with a lower-case `/api/`. Sign-in routes are matched
// after percent-decoding and without regard to case, so `%6Fidc` counts as `oidc`. They also match
// by prefix, which is why `googlex` is refused, but directly below `auth`, so `authx/oidc` passes.
TEST(OriginPolicy, BridgeUrlRules) {
  const std::string hosted = "https://api" + std::string(kHostedApiDomainSuffix);
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"http://localhost:8787/api/auth/me", ""},
      {"http://127.0.0.1:8787/api/x?q=1", ""},
      {"http://localhost/api/x", "The desktop API origin is not allowed."},
      {"http://127.0.0.1:80/api/x", "The desktop API origin is not allowed."},
      {"http://[::1]:8787/api/x", "The desktop API origin is not allowed."},
      {"https://localhost:8787/api/x", "The desktop API origin is not allowed."},
      {"https://localhost/api/x", "The desktop API origin is not allowed."},
      {hosted + "/api/x", ""},
      {hosted + ":443/api/x", ""},
      {hosted + ":8443/api/x", "The desktop API origin is not allowed."},
      {"https://evil.example/api/x", "The desktop API origin is not allowed."},
      {"http://api" + std::string(kHostedApiDomainSuffix) + ":8787/api/x",
       "The desktop API origin is not allowed."},
      {"not a url", "The desktop API URL is invalid."},
      {"http://user@localhost:8787/api/x", "The desktop API URL is invalid."},
      {"http://:pw@localhost:8787/api/x", "The desktop API URL is invalid."},
      {"http://localhost:8787/api/x#frag", "The desktop API URL is invalid."},
      {"http://localhost:8787/web/x", "The desktop bridge only permits API routes."},
      {"http://localhost:8787/api", "The desktop bridge only permits API routes."},
      {"http://localhost:8787/API/x", "The desktop bridge only permits API routes."},
      {"http://localhost:8787/api/auth/oidc/start",
       "Organization sign-in is owned by the native process."},
      {"http://localhost:8787/api/Auth/OIDC",
       "Organization sign-in is owned by the native process."},
      {"http://localhost:8787/api/auth/%6Fidc/x",
       "Organization sign-in is owned by the native process."},
      {"http://localhost:8787/api/auth/googlex",
       "Organization sign-in is owned by the native process."},
      {"http://localhost:8787/api/auth/login", ""},
      {"http://localhost:8787/api/authx/oidc", ""},
      {"http://localhost:8787/api/a%zz", "Invalid API path."},
      {"http://localhost:8787/api/a%4", "Invalid API path."},
      {"mailto:/api/x", "The desktop API URL is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_bridge_url(c.url)), c.error) << c.url;
}

// The origin must already be in its normal spelling. An upper-case host, a written default port or
// a leading space is refused rather than tidied up, while trailing slashes are cut, even three of
// them.
TEST(OriginPolicy, ApiOriginMustBeCanonical) {
  const std::string hosted = "https://api" + std::string(kHostedApiDomainSuffix);
  EXPECT_EQ(parse_api_origin("http://localhost:8787").value(), "http://localhost:8787");
  EXPECT_EQ(parse_api_origin("http://localhost:8787///").value(), "http://localhost:8787");
  EXPECT_EQ(parse_api_origin(hosted + "/").value(), hosted);
  for (std::string bad :
       {std::string("http://localhost:8787/api"), std::string("http://localhost:8787?x"),
        std::string("http://LOCALHOST:8787"), hosted + ":443",
        std::string(" http://localhost:8787"), std::string("http://u@localhost:8787"),
        std::string("nonsense")}) {
    EXPECT_EQ(parse_api_origin(bad).error().message, "Organization sign-in API origin invalid.")
        << bad;
  }
  // This origin is well formed, so it gets past the spelling rule and fails on its port, with the
  // policy's message instead of the sign-in one.
  EXPECT_EQ(parse_api_origin("http://localhost:9999").error().message,
            "The desktop API origin is not allowed.");
}

// Names are compared whole and without regard to case: `COOKIE` is refused, while `cookie2` is a
// different name and passes.
TEST(OriginPolicy, RefusedHeadersAndResponseMap) {
  for (const char* name : {"Connection", "content-length", "COOKIE", "Host", "origin", "Referer",
                           "set-cookie", "Transfer-Encoding"})
    EXPECT_TRUE(is_refused_request_header(name)) << name;
  EXPECT_FALSE(is_refused_request_header("content-type"));
  EXPECT_FALSE(is_refused_request_header("cookie2"));

  // Two of the five headers' names survive. Names are lower-cased, so the two spellings of X-Multi
  // meet and their values are joined in order as `a, b`. Set-Cookie is left out, which keeps the
  // session cookie from the reader of the map. The value with non-ASCII bytes drops its whole
  // header, whereas a tab is allowed.
  const HeaderMap map = response_header_map({{"X-Multi", "a"},
                                             {"Set-Cookie", "quarrymint_session=x"},
                                             {"x-multi", "b"},
                                             {"X-Bad", "caf\xc3\xa9"},
                                             {"X-Tab", "a\tb"}});
  EXPECT_EQ(map, (HeaderMap{{"x-multi", "a, b"}, {"x-tab", "a\tb"}}));
}

// The name is matched without regard to case and written back in lower case, while the value keeps
// its own. The first `=` ends the name, so `a=b` is a complete value. Outer spaces are trimmed,
// but a space before the `=` makes it another name. An empty value is what clears the session; a
// past Expires date does not.
TEST(OriginPolicy, SessionSetCookie) {
  using Kind = SetCookieOutcome::Kind;
  struct Case {
    std::string value;
    Kind kind;
    // Stays empty for the kinds that carry no session, so the comparison also proves that nothing
    // leaks out with them.
    std::string cookie;
  } cases[] = {
      {"quarrymint_session=abc; Path=/; HttpOnly", Kind::session_cookie, "quarrymint_session=abc"},
      {"QuarryMint_Session=AbC", Kind::session_cookie, "quarrymint_session=AbC"},
      {"  quarrymint_session=a=b  ", Kind::session_cookie, "quarrymint_session=a=b"},
      {"quarrymint_session=; Max-Age=0", Kind::cleared, ""},
      {"quarrymint_session=old; Expires=Thu, 01 Jan 1970 00:00:00 GMT", Kind::session_cookie,
       "quarrymint_session=old"},
      {"quarrymint_session =abc", Kind::not_session_cookie, ""},
      {"other=abc", Kind::not_session_cookie, ""},
      {"quarrymint_session", Kind::not_session_cookie, ""},
  };
  for (const auto& c : cases) {
    auto outcome = parse_session_set_cookie(c.value);
    EXPECT_EQ(outcome.kind, c.kind) << c.value;
    EXPECT_EQ(outcome.cookie, c.cookie) << c.value;
  }
}

TEST(OriginPolicy, ProviderConsentRoutes) {
  // The parse result is dereferenced unchecked, so a path given here must form a valid URL. `/%`
  // does: its broken escape is refused by the route check, not by the parser.
  auto route = [](const char* path) {
    return check_provider_consents_route(*url::parse(std::string("http://localhost:8787") + path));
  };
  EXPECT_TRUE(route("/api/terminal/tenants/t/workspaces/w/providers/consents"));
  EXPECT_TRUE(route("/api/terminal/tenants/t/workspaces/w/providers/consents/abc/consumed"));
  // The last segment is compared whole and without regard to case, so `CONSUME` is refused while
  // `consumed` above passes.
  EXPECT_EQ(
      route("/api/terminal/tenants/t/workspaces/w/providers/consents/abc/CONSUME").error().message,
      "Original local analysis is owned by the native broker.");
  // The refusal doesn't depend on the terminal path in front: any `/api/` route with this ending
  // is caught.
  EXPECT_EQ(route("/api/x/providers/consents/Local-Result-Policy").error().message,
            "Original local analysis is owned by the native broker.");
  EXPECT_EQ(route("/api/x/providers/consents/%").error().message, "Invalid API path.");
}

TEST(OriginPolicy, NativeProviderConsentRequest) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string base = "/api/terminal/tenants/t1/workspaces/w1/providers/consents";
  // Builds a fresh valid request on every call. The update replaces members of the same name, so
  // passing `{"tenant_id", "t2"}` changes the tenant instead of adding a second one.
  auto body = [&](Json intent_extra = Json::object()) {
    Json intent = {{"kind", "provider_consent"},
                   {"tenant_id", "t1"},
                   {"workspace_id", "w1"},
                   {"consent_id", id}};
    intent.update(intent_extra);
    return Json{{"intent", intent}, {"signature", "sig"}};
  };
  EXPECT_TRUE(check_native_provider_consent_request(base, body()));
  EXPECT_TRUE(check_native_provider_consent_request(base + "/" + id + "/revoke", body()));
  EXPECT_TRUE(check_native_provider_policy_request(base + "/" + id + "/policy", body()));
  const std::string invalid = "Invalid native provider consent metadata request.";
  // The id in the path is upper-cased while the intent keeps the lower-case one, and the request
  // is refused; two spellings of one id are not treated as equal.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(
      check_native_provider_consent_request(base + "/" + upper + "/revoke", body()).error().message,
      invalid);
  // Besides the intent and the signature no further member is tolerated, unlike in the request
  // records, which skip undeclared ones.
  Json third = body();
  third["extra"] = 1;
  EXPECT_EQ(check_native_provider_consent_request(base, third).error().message, invalid);
  // The tenant in the intent must be the one in the path; here the path says t1 and the body t2.
  EXPECT_EQ(
      check_native_provider_consent_request(base, body({{"tenant_id", "t2"}})).error().message,
      invalid);
  EXPECT_EQ(check_native_provider_consent_request(
                "/api/terminal/tenants/t 1/workspaces/w1/providers/consents", body())
                .error()
                .message,
            invalid);
  // The policy check takes the `/policy` route and not `/revoke`, and it has its own message.
  EXPECT_EQ(
      check_native_provider_policy_request(base + "/" + id + "/revoke", body()).error().message,
      "Invalid native provider policy metadata request.");

  // The compact text may be exactly 65,536 bytes.
  Json sized = body();
  // The overhead already contains the three letters of `sig`, so they are added back when the
  // signature is replaced: (overhead - 3) + (65,536 - overhead + 3) = 65,536. The letter `s` needs
  // no escaping and counts as one byte. One more letter gives 65,537 and is refused.
  const std::size_t overhead = sized.dump().size();
  sized["signature"] = std::string(65'536 - overhead + 3, 's');
  EXPECT_EQ(sized.dump().size(), 65'536u);
  EXPECT_TRUE(check_native_provider_consent_request(base, sized));
  sized["signature"] = std::string(65'536 - overhead + 4, 's');
  EXPECT_FALSE(check_native_provider_consent_request(base, sized));
}

// The function answers true when the type is not JSON, so a missing header gives true. The match
// is strict: case counts, and a parameter must follow `application/json` with no space before the
// semicolon.
TEST(OriginPolicy, JsonContentType) {
  EXPECT_TRUE(not_json_content_type(std::nullopt));
  EXPECT_FALSE(not_json_content_type("application/json"));
  EXPECT_FALSE(not_json_content_type("application/json; charset=utf-8"));
  EXPECT_TRUE(not_json_content_type("application/json ; charset=utf-8"));
  EXPECT_TRUE(not_json_content_type("Application/JSON"));
}

}  // namespace origin_policy_test
}  // namespace
}  // namespace tessaline::desktop_api
