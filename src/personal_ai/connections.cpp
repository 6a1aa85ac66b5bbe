/*
 * Decides where a personal AI connection may point and derives the name its credential is stored
 * under. A configuration first goes through validate_personal_endpoint, which fixes its
 * destination; the application, origin and owner go through build_personal_connection_scope. The
 * two results meet in personal_connection_account_name, whose digest
 * open_personal_connection_entry uses to reach the store. Names are stable only because both
 * inputs were normalised beforehand, so pass validated values rather than hand-built ones. Bad
 * input is reported as invalid_endpoint whichever check refused it.
 */
#include "src/personal_ai/connections.h"

#include "common/crypto.h"
#include "common/unicode_text.h"
#include "common/url.h"
#include "src/records/compact_text.h"
#include "src/records/enum_vocab.h"
#include "src/service_connections/stored.h"

namespace tessaline::personal_ai {
namespace {

// At most 256 bytes, no control character and no white space at either end.
bool is_exact_text(std::string_view text) {
  // The limit counts bytes, not characters. Trimming serves only as a test: if it would shorten
  // the text, the text is refused rather than repaired. Empty text passes.
  return text.size() <= kPersonalTextLimit && !unicode_text::has_control_character(text) &&
         unicode_text::trim_whitespace(text).size() == text.size();
}

// For the two local runtimes this is merely the default, used when no endpoint is configured; for
// the other providers it is the sole destination.
std::string_view fixed_destination(Provider provider) {
  switch (provider) {
    case Provider::openai:
      return kOpenaiBase;
    case Provider::anthropic:
      return kAnthropicBase;
    case Provider::xai:
      return kXaiBase;
    case Provider::codex:
      return kCodexDestination;
    case Provider::grok:
      return kGrokDestination;
    case Provider::ollama:
      return kOllamaDefault;
    case Provider::lmstudio:
      return kLmstudioDefault;
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new provider is not handled above.
  return {};
}

bool is_loopback_literal(const url::Url& address) {
  if (!address.host) return false;
  if (address.host_kind == url::HostKind::ipv4) return address.host->starts_with("127.");
  if (address.host_kind == url::HostKind::ipv6) return *address.host == "[::1]";
  return false;  // host names, the local machine's own included
}

// The loopback endpoint in its written form with path "/v1", or nothing.
std::optional<std::string> normalise_local_endpoint(std::string_view text) {
  // Checked before parsing, so overlong text costs no parse.
  if (text.size() > kPersonalTextLimit) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  url::Url& address = *parsed;
  if (!is_loopback_literal(address)) return std::nullopt;
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  // Credentials, a query or a fragment would otherwise be carried into the stored destination.
  if (!address.username.empty() || !address.password.empty() || address.query || address.fragment)
    return std::nullopt;
  const std::string path = address.pathname();
  if (path != "" && path != "/" && path != "/v1" && path != "/v1/") return std::nullopt;
  // A missing port falls back to the scheme's default for this check only; the address itself is
  // not given one. An explicit port 0 is refused.
  const auto port = address.port ? address.port : url::default_port(address.scheme);
  if (!port || *port == 0) return std::nullopt;
  // All four accepted paths become the same one: an endpoint ending in "/", "/v1/" or nothing
  // comes out ending in "/v1". Different spellings therefore share one destination, and so one
  // account name.
  address.path = {"v1"};
  return address.href();
}

}  // namespace

bool is_local_runtime(Provider provider) {
  return provider == Provider::ollama || provider == Provider::lmstudio;
}

PersonalResult<ResolvedPersonalConnection> validate_personal_endpoint(Configuration configuration) {
  if (!is_exact_text(configuration.model))
    return std::unexpected(PersonalFailure::invalid_endpoint());
  ResolvedPersonalConnection resolved;
  if (!is_local_runtime(configuration.provider)) {
    // An endpoint on a provider with a fixed destination is an error, not something to ignore
    // silently.
    if (configuration.local_endpoint) return std::unexpected(PersonalFailure::invalid_endpoint());
    resolved.destination = std::string(fixed_destination(configuration.provider));
    resolved.configuration = std::move(configuration);
    return resolved;
  }
  // The default takes the same route as a configured endpoint, so both end in the same written
  // form.
  const std::string given = configuration.local_endpoint
                                ? *configuration.local_endpoint
                                : std::string(fixed_destination(configuration.provider));
  auto endpoint = normalise_local_endpoint(given);
  if (!endpoint) return std::unexpected(PersonalFailure::invalid_endpoint());
  // The copy has to come before the move on the next line, which empties the endpoint.
  resolved.destination = *endpoint;
  configuration.local_endpoint = std::move(*endpoint);
  resolved.configuration = std::move(configuration);
  return resolved;
}

PersonalResult<PersonalConnectionScope> build_personal_connection_scope(
    std::string_view app_identifier, std::string_view api_origin, std::string_view owner_id) {
  const auto refused = [] { return std::unexpected(PersonalFailure::invalid_endpoint()); };
  auto parsed = url::parse(api_origin);
  if (!parsed) return refused();
  if (app_identifier.empty() || app_identifier.size() > kPersonalTextLimit) return refused();
  if (owner_id.empty() || owner_id.size() > kPersonalTextLimit) return refused();
  // Only the owner is tested for control characters; the identifier is tested for length alone.
  if (unicode_text::has_control_character(owner_id)) return refused();
  const url::Url& address = *parsed;
  const std::string path = address.pathname();
  // The API origin must be bare: scheme, host and optional port. Unlike a local endpoint, it may
  // name any host.
  if ((address.scheme != "https" && address.scheme != "http") || !address.username.empty() ||
      !address.password.empty() || !address.host || (path != "" && path != "/") || address.query ||
      address.fragment)
    return refused();
  PersonalConnectionScope scope;
  scope.service = std::string(app_identifier) + std::string(kPersonalConnectionServiceSuffix);
  // Stores the serialised origin rather than the text given, so a trailing slash does not produce
  // a second scope.
  scope.origin = address.origin();
  scope.subject = std::string(owner_id);
  return scope;
}

PersonalResult<PersonalConnectionScope> personal_connection_scope(
    std::string_view app_identifier, const terminal::session::Binding& binding) {
  return build_personal_connection_scope(app_identifier, binding.origin, binding.owner_id);
}

// Hashing a JSON array keeps the boundaries between parts: "ab" followed by "c" gives a different
// name from "a" followed by "bc". Changing the order, the leading 1 or a provider's text changes
// the names, and entries saved under the old ones are no longer found. Switching only the model
// keeps the entry.
std::string personal_connection_account_name(const PersonalConnectionScope& scope,
                                             const ResolvedPersonalConnection& connection) {
  const Json parts = Json::array(
      {1, scope.origin, scope.subject,
       std::string(records::enum_text(connection.configuration.provider)), connection.destination});
  return crypto::sha256_hex(records::compact_text(parts));
}

PersonalResult<platform::CredentialStoreEntry> open_personal_connection_entry(
    platform::CredentialStoreCell& store, const PersonalConnectionScope& scope,
    const ResolvedPersonalConnection& connection) {
  auto entry = service_connections::open_credential_entry(
      store, scope.service, personal_connection_account_name(scope, connection));
  // The store's own error is dropped here, so callers see one failure whatever its cause.
  if (!entry) return std::unexpected(PersonalFailure::storage_unavailable());
  return std::move(*entry);
}

}  // namespace tessaline::personal_ai
