/*
 * Checks what passes between the desktop and the hosted API, answering with a value or a fixed
 * failure sentence. parse_api_origin turns a base URL into a sample route and hands it to
 * check_bridge_url, so a configured origin and a bridge request meet the same scheme, host and
 * port rule. The tests for natively owned routes read the output of decode_api_path, so one layer
 * of percent escapes and ASCII letter case make no difference to them. Signed consent bodies are
 * compared with the identifiers in their path, and the policy check reuses the revoke check by
 * rewriting the last segment.
 */
#include "src/desktop_api/origin_policy.h"

#include <algorithm>
#include <array>

#include "common/shared_routines.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "src/records/workspace_scope.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::desktop_api {
namespace {

// Works on ASCII alone and ignores the locale: 'A' (65) becomes 'a' (97), while bytes above 0x7F
// pass unchanged, so UTF-8 sequences survive.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool within_origin_rule(const url::Url& url) {
  if (url.scheme == "http") {
    const bool loopback_name = url.host == "localhost" || url.host == "127.0.0.1";
    return loopback_name && url.port.value_or(80) == 8787;
  }
  if (url.scheme == "https") {
    // The suffix starts with a dot, so the bare domain and a longer name that merely ends in the
    // same letters both fail; "api" plus the suffix passes. A port left in the parsed URL refuses
    // it.
    return url.host && url.host->ends_with(kHostedApiDomainSuffix) && !url.port;
  }
  return false;
}

bool is_json_string_equal(const Json& object, const char* member, std::string_view expected) {
  auto it = object.find(member);
  // The type test must come before get_ref, which throws on a value that is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<std::string> parse_api_origin(std::string_view base) {
  auto invalid = [] { return fail("Organization sign-in API origin invalid."); };
  auto parsed = url::parse(base);
  if (!parsed) return invalid();
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string origin = parsed->origin();
  if (trimmed != origin) return invalid();
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return invalid();
  // The appended route only serves to satisfy the "/api/" test; a refused origin returns the
  // bridge's own sentence rather than the one above.
  TRY(check_bridge_url(origin + "/api/auth/me"));
  return origin;
}

Result<std::string> decode_api_path(std::string_view path) {
  std::optional<std::string> decoded = url::percent_decode_strict(path);
  if (!decoded) return fail("Invalid API path.");
  for (auto& c : *decoded) c = ascii_lower(c);
  return std::move(*decoded);
}

Result<url::Url> check_bridge_url(std::string_view text) {
  auto invalid = [] { return fail(personal_ai::invalid_desktop_api_url()); };
  auto parsed = url::parse(text);
  if (!parsed) return invalid();
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return invalid();
  const std::string path = parsed->pathname();
  if (!path.starts_with("/api/")) return fail("The desktop bridge only permits API routes.");
  // The prefix above is tested on the path as written, the sign-in routes on the decoded form:
  // "/api/auth/%4Fidc" becomes "/api/auth/oidc" and is refused.
  const std::string decoded = TRY(decode_api_path(path));
  if (decoded.starts_with("/api/auth/oidc") || decoded.starts_with("/api/auth/google"))
    return fail("Organization sign-in is owned by the native process.");
  if (!parsed->host || parsed->host->empty()) return invalid();
  if (!within_origin_rule(*parsed)) return fail("The desktop API origin is not allowed.");
  return parsed;
}

bool is_refused_request_header(std::string_view name) {
  // Entries must be lower case, since the name is folded before the lookup.
  static constexpr std::array<std::string_view, 8> kRefused = {
      "connection", "content-length", "cookie",     "host",
      "origin",     "referer",        "set-cookie", "transfer-encoding"};
  const std::string folded = lower(name);
  return std::ranges::find(kRefused, folded) != kRefused.end();
}

HeaderMap response_header_map(const std::vector<http_client::Header>& headers) {
  HeaderMap map;
  for (const auto& header : headers) {
    std::string name = lower(header.name);
    // Session cookies are read separately by parse_session_set_cookie. A skipped value leaves no
    // entry, so a later valid one with the same name starts the list.
    if (name == "set-cookie" || !is_visible_ascii_or_tab(header.value.view())) continue;
    auto [it, inserted] = map.try_emplace(std::move(name), header.value.view());
    if (!inserted) {
      it->second += ", ";
      it->second += header.value.view();
    }
  }
  return map;
}

SetCookieOutcome parse_session_set_cookie(std::string_view value) {
  std::string_view pair = value.substr(0, value.find(';'));
  pair = unicode_text::trim_whitespace(pair);
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return {};
  // The name matches in any ASCII case, but the cookie is rebuilt below with the constant prefix,
  // so callers see one spelling.
  if (lower(pair.substr(0, eq)) != kSessionCookieName) return {};
  std::string_view cookie_value = pair.substr(eq + 1);
  // "name=" with nothing after it reports the session as cleared; a pair without "=" or with
  // another name was already returned as not_session_cookie.
  if (cookie_value.empty()) return {SetCookieOutcome::Kind::cleared, {}};
  std::string cookie(kSessionCookiePrefix);
  cookie += cookie_value;
  return {SetCookieOutcome::Kind::session_cookie, std::move(cookie)};
}

Result<void> check_provider_consents_route(const url::Url& url) {
  const std::string decoded = TRY(decode_api_path(url.pathname()));
  static constexpr std::string_view kConsents = "/providers/consents/";
  const std::size_t at = decoded.find(kConsents);
  if (at == std::string::npos) return {};
  for (auto piece :
       unicode_text::split(std::string_view(decoded).substr(at + kConsents.size()), '/')) {
    if (piece == "local-retained-state" || piece == "local-result-policy" || piece == "consume")
      return fail("Original local analysis is owned by the native broker.");
  }
  return {};
}

Result<void> check_native_provider_consent_request(std::string_view path, const Json& body) {
  auto invalid = [] { return fail("Invalid native provider consent metadata request."); };
  const auto pieces = unicode_text::split(path, '/');
  // The leading slash yields an empty first piece, so a path ending in "consents" has 9 pieces and
  // one ending in "consents/<id>/revoke" has 11. This test must precede the indexing below.
  if (pieces.size() != 9 && pieces.size() != 11) return invalid();
  if (!pieces[0].empty() || pieces[1] != "api" || pieces[2] != "terminal" ||
      pieces[3] != "tenants" || pieces[5] != "workspaces" || pieces[7] != "providers" ||
      pieces[8] != "consents")
    return invalid();
  if (pieces.size() == 11 && pieces[10] != "revoke") return invalid();
  if (!records::validate_terminal_scope(pieces[4], pieces[6])) return invalid();
  // Exactly two members with both names present rules out any extra member.
  if (!body.is_object() || body.size() != 2 || !body.contains("intent") ||
      !body.contains("signature"))
    return invalid();
  const Json& intent = body["intent"];
  if (!intent.is_object()) return invalid();
  // Only the revoke form names a consent in its path, and the intent must carry that same id.
  if (pieces.size() == 11 && (!uuid::is_canonical_uuid(pieces[9]) ||
                              !is_json_string_equal(intent, "consent_id", pieces[9])))
    return invalid();
  if (!is_json_string_equal(intent, "kind", "provider_consent") || !body["signature"].is_string() ||
      !is_json_string_equal(intent, "tenant_id", pieces[4]) ||
      !is_json_string_equal(intent, "workspace_id", pieces[6]))
    return invalid();
  // The limit applies to the compact serialisation, not to the text as received; exactly 65,536
  // bytes still passes.
  if (body.dump().size() > 65'536) return invalid();
  return {};
}

Result<void> check_native_provider_policy_request(std::string_view path, const Json& body) {
  static constexpr std::string_view kPolicy = "/policy";
  if (!path.ends_with(kPolicy)) return fail("Invalid native provider policy metadata request.");
  // "consents/<id>/policy" becomes "consents/<id>/revoke", so the 11-piece rules, consent id
  // included, apply unchanged.
  std::string revoke(path.substr(0, path.size() - kPolicy.size()));
  revoke += "/revoke";
  return check_native_provider_consent_request(revoke, body);
}

bool not_json_content_type(const std::optional<std::string>& value) {
  if (!value) return true;
  // Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON; a missing
  // header does not.
  return std::string_view(*value).substr(0, value->find(';')) != "application/json";
}

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace tessaline::desktop_api
