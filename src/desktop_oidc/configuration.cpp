/*
 * Checks what the hosted API says about an organisation's sign-in before the client acts on it. A
 * status reply becomes a Configuration only if its issuer, client ID, callback and role agree with
 * each other. That configuration then serves as the reference for the authorization URL, which
 * must lie under the issuer and carry exactly the parameters this client expects. The query
 * helpers are shared with the Google flow.
 */
#include "src/desktop_oidc/configuration.h"

#include <algorithm>

#include "common/identifier.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_api/secret_json.h"

namespace tessaline::desktop_oidc {
namespace {

bool is_not_configured(const Json& value) {
  // Only these two members, both false, mean "not configured"; an object with anything more is
  // read as a full configuration.
  if (!value.is_object() || value.size() != 2) return false;
  auto enabled = value.find("enabled");
  auto linked = value.find("linked");
  return enabled != value.end() && linked != value.end() && *enabled == false && *linked == false;
}

// Strips every trailing slash: "/realm//" becomes "/realm", and "/" becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::unexpected<Error> preserved() {
  return fail(kPreservedAccount);
}

}  // namespace

Result<Configuration> read_oidc_configuration(const Json& value) {
  return records::read_json_value<Configuration>(value);
}

// Has three outcomes: an empty optional when sign-in is not configured, a checked configuration,
// or the preserved-account error for everything else.
Result<std::optional<Configuration>> load_org_sign_in_configuration(const Json& value) {
  if (is_not_configured(value)) return std::optional<Configuration>{};
  auto read = read_oidc_configuration(value);
  if (!read) return preserved();
  Configuration& c = *read;
  auto issuer = url::parse(c.issuer);
  if (!issuer || !c.enabled || c.callback_url != kRedirectUri ||
      !is_terminal_identifier(c.client_id))
    return preserved();
  // Role and link must agree: an unlinked account has no role, and a linked one has one of the
  // three known roles.
  if (!c.terminal_role) {
    if (c.linked) return preserved();
  } else {
    const std::string& role = *c.terminal_role;
    if ((role != "viewer" && role != "approver" && role != "requester") || !c.linked)
      return preserved();
  }
  if (!issuer->username.empty() || !issuer->password.empty() || issuer->query || issuer->fragment)
    return preserved();
  if (without_trailing_slashes(issuer->href()) != c.issuer) return preserved();
  const bool loopback =
      issuer->host == "[::1]" || issuer->host == "127.0.0.1" || issuer->host == "localhost";
  // Plain http is accepted only for an issuer on this machine; the IPv6 host is compared with its
  // brackets.
  if (issuer->scheme != "https" && !(issuer->scheme == "http" && loopback)) return preserved();
  return std::optional<Configuration>(std::move(c));
}

Json org_sign_in_status(const Configuration& configuration) {
  Json status = Json::object();
  status["enabled"] = true;
  status["linked"] = configuration.linked;
  status["issuer"] = configuration.issuer;
  status["terminal_role"] =
      configuration.terminal_role ? Json(*configuration.terminal_role) : Json(nullptr);
  return status;
}

Result<SecretString> random_org_sign_in_token(RandomSource& random) {
  auto token = desktop_api::random_sign_in_token(random);
  if (!token) return preserved();
  return token;
}

Result<SecretString> org_sign_in_start_body(std::string_view state, std::string_view nonce,
                                            std::string_view verifier,
                                            std::string_view transaction_secret,
                                            const std::optional<SecretString>& password) {
  desktop_api::SecretJsonObject body;
  // The intent follows from the password alone: present means "link", absent means "login".
  body.string("intent", password ? "link" : "login")
      .string("state", state)
      .string("nonce", nonce)
      .string("challenge", desktop_api::pkce_s256_challenge(verifier))
      .string("binding_hash", desktop_api::pkce_s256_challenge(transaction_secret));
  // The password member is written only for a link, never as null.
  if (password) body.string("password", password->view());
  return body.finish();
}

// A set drops repeated names, so a size smaller than the pair count reveals a duplicate.
std::set<std::string> query_name_set(const QueryPairs& pairs) {
  std::set<std::string> names;
  for (const auto& [name, value] : pairs) names.insert(name);
  return names;
}

// Looks at the first pair of each expected name and ignores extra or repeated ones, so callers
// check the count and uniqueness first. Order does not matter.
bool authorization_query_mismatch(const QueryPairs& expected, const QueryPairs& pairs) {
  for (const auto& [name, value] : expected) {
    auto first = std::ranges::find_if(pairs, [&](const auto& pair) { return pair.first == name; });
    if (first == pairs.end() || first->second != value) return true;
  }
  return false;
}

std::string url_text(const url::Url& url) {
  return url.href();
}

Result<std::string> verify_org_authorization_url(const Json& value,
                                                 const Configuration& configuration,
                                                 std::string_view state, std::string_view nonce,
                                                 std::string_view verifier) {
  if (!value.is_object() || value.size() != 1) return preserved();
  auto member = value.find("authorization_url");
  if (member == value.end() || !member->is_string()) return preserved();
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() > 8'192) return preserved();
  auto authorization = url::parse(text);
  auto issuer = url::parse(configuration.issuer);
  if (!authorization || !issuer) return preserved();
  const std::string origin = authorization->origin();
  // Opaque origins are all written as "null", so two unrelated ones would compare as equal without
  // the first test.
  if (origin == "null" || origin != issuer->origin()) return preserved();
  // The added slash makes the match end at a path segment: issuer path "/realm" admits
  // "/realm/auth" but not "/realm-b/auth". A root issuer gives "/".
  const std::string prefix = without_trailing_slashes(issuer->pathname()) + "/";
  if (!authorization->pathname().starts_with(prefix)) return preserved();
  if (!authorization->username.empty() || !authorization->password.empty() ||
      authorization->fragment)
    return preserved();
  const QueryPairs pairs = url::parse_form_urlencoded(authorization->query.value_or(""));
  // Eleven is the ten fixed parameters below plus the code challenge, which is checked on its own
  // afterwards.
  if (pairs.size() != 11 || query_name_set(pairs).size() != 11) return preserved();
  const QueryPairs expected{{"response_type", "code"},
                            {"response_mode", "query"},
                            {"client_id", configuration.client_id},
                            {"redirect_uri", std::string(kRedirectUri)},
                            {"scope", "openid"},
                            {"state", std::string(state)},
                            {"nonce", std::string(nonce)},
                            {"code_challenge_method", "S256"},
                            {"max_age", "0"},
                            {"prompt", "login"}};
  if (authorization_query_mismatch(expected, pairs)) return preserved();
  // The challenge is looked up in the raw query, not in the decoded pairs, and must match the one
  // recomputed from this flow's verifier.
  const auto challenge = desktop_api::find_code_challenge_pair(authorization->query.value_or(""));
  if (!challenge ||
      desktop_api::query_value_differs(*challenge, desktop_api::pkce_s256_challenge(verifier)))
    return preserved();
  return url_text(*authorization);
}

}  // namespace tessaline::desktop_oidc
