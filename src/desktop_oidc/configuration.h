// Organization sign-in configuration and authorization request: the
// configuration record the hosted API reports in its "status" reply and its
// checks, the status answer built from it, the transaction tokens, the
// "start" body, and the check of the authorization URL the hosted API
// returns for a transaction (every one of its eleven query parameters must
// be the one this program expects).
//
// Every failure is the one organization preserved-account sentence; none
// says which check failed.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/url.h"
#include "src/records/record_reader.h"

namespace tessaline::desktop_oidc {

inline constexpr std::string_view kRedirectUri = "varexworks://auth/callback";
inline constexpr char kPreservedAccount[] =
    "Organization sign-in could not be verified. Your existing account was preserved.";

struct Configuration {
  bool enabled = false;
  bool linked = false;
  std::string issuer;
  std::optional<std::string> terminal_role;  // absent or null: none
  std::string client_id;
  std::string callback_url;
};

constexpr auto describe_record(records::RecordTag<Configuration>) {
  using records::field;
  return records::record<Configuration>("Configuration", field("enabled", &Configuration::enabled),
                                        field("linked", &Configuration::linked),
                                        field("issuer", &Configuration::issuer),
                                        field("terminal_role", &Configuration::terminal_role),
                                        field("client_id", &Configuration::client_id),
                                        field("callback_url", &Configuration::callback_url));
}

// Types only; the object form refuses undeclared members, the array form
// takes the six values in order.
Result<Configuration> read_oidc_configuration(const Json& value);

// Nothing: the not-configured value {"enabled": false, "linked": false}.
Result<std::optional<Configuration>> load_org_sign_in_configuration(const Json& value);

// {"enabled": true, "linked", "issuer", "terminal_role" (null when none)}.
Json org_sign_in_status(const Configuration& configuration);

Result<SecretString> random_org_sign_in_token(RandomSource& random = system_random());

// Compact {"intent","state","nonce","challenge","binding_hash"[,"password"]}:
// "link" with a password (an empty one counts), else "login".
Result<SecretString> org_sign_in_start_body(std::string_view state, std::string_view nonce,
                                            std::string_view verifier,
                                            std::string_view transaction_secret,
                                            const std::optional<SecretString>& password);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::set<std::string> query_name_set(const QueryPairs& pairs);
// True when, for some expected pair, the first parameter of that name is
// missing or carries another value.
bool authorization_query_mismatch(const QueryPairs& expected, const QueryPairs& pairs);
std::string url_text(const url::Url& url);

// The authorization URL's normalised text.
Result<std::string> verify_org_authorization_url(const Json& value,
                                                 const Configuration& configuration,
                                                 std::string_view state, std::string_view nonce,
                                                 std::string_view verifier);

}  // namespace tessaline::desktop_oidc
