/*
 * Turns a personal AI configuration into one destination, names the credential-store entry that
 * belongs to it, and keeps the live connections of this run in a locked map. A configuration first
 * passes the endpoint rule; its destination is then hashed with the provider and the scope, built
 * from the API origin and owner, into the account name. Text read back from the store passes the
 * same rule again before it is accepted. Functions that store or remove one map entry take a
 * generation the caller read earlier and refuse when it has moved, so work begun before a lock or
 * clear cannot change the map afterwards.
 */
#include "src/terminal/personal/connections.h"

#include "common/crypto.h"
#include "common/unicode_text.h"
#include "common/url.h"
#include "src/records/compact_text.h"
#include "src/records/enum_vocab.h"
#include "src/terminal/personal/cli.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::personal_ai {
namespace {

// At most 256 bytes, no control character and no white space at either end.
bool is_exact_text(std::string_view text) {
  return text.size() <= kPersonalTextLimit && !unicode_text::has_control_character(text) &&
         unicode_text::trim_whitespace(text).size() == text.size();
}

// For a hosted provider or a command-line client this text is the final destination. For a local
// runtime it is only the default, which validate_personal_endpoint still sends through
// normalise_local_endpoint.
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
  if (text.size() > kPersonalTextLimit) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  url::Url& address = *parsed;
  if (!is_loopback_literal(address)) return std::nullopt;
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  // These parts would survive into the text returned by href() and so into the stored destination,
  // so an endpoint that carries one is refused rather than trimmed.
  if (!address.username.empty() || !address.password.empty() || address.query || address.fragment)
    return std::nullopt;
  const std::string path = address.pathname();
  if (path != "" && path != "/" && path != "/v1" && path != "/v1/") return std::nullopt;
  // The port is checked here but not written back: an address without one is judged by its
  // scheme's default and keeps its short form. An explicit port 0 is refused.
  const auto port = address.port ? address.port : url::default_port(address.scheme);
  if (!port || *port == 0) return std::nullopt;
  address.path = {"v1"};
  return address.href();
}

}  // namespace

// This decides who may carry an endpoint of their own. status_state lists the same two providers
// in its switch, so a new local runtime has to be added there and in fixed_destination as well.
bool is_local_runtime(Provider provider) {
  return provider == Provider::ollama || provider == Provider::lmstudio;
}

// Resolving an already resolved configuration gives the same result, since a normalised endpoint
// passes through unchanged. load_stored_personal_connection relies on this when it compares a
// saved connection with one the caller names.
PersonalResult<ResolvedPersonalConnection> validate_personal_endpoint(Configuration configuration) {
  // An empty model passes, so a connection can be kept before a model is chosen; status_state then
  // reports "model_required".
  if (!is_exact_text(configuration.model))
    return std::unexpected(PersonalFailure::invalid_endpoint());
  ResolvedPersonalConnection resolved;
  if (!is_local_runtime(configuration.provider)) {
    // An endpoint given for a provider with a fixed destination is an error even when it equals
    // that destination; it is not silently dropped.
    if (configuration.local_endpoint) return std::unexpected(PersonalFailure::invalid_endpoint());
    resolved.destination = std::string(fixed_destination(configuration.provider));
    resolved.configuration = std::move(configuration);
    return resolved;
  }
  const std::string given = configuration.local_endpoint
                                ? *configuration.local_endpoint
                                : std::string(fixed_destination(configuration.provider));
  auto endpoint = normalise_local_endpoint(given);
  if (!endpoint) return std::unexpected(PersonalFailure::invalid_endpoint());
  // The destination is copied before the endpoint is moved into the configuration, so both end up
  // holding the same normalised text.
  resolved.destination = *endpoint;
  configuration.local_endpoint = std::move(*endpoint);
  resolved.configuration = std::move(configuration);
  return resolved;
}

PersonalResult<PersonalConnectionScope> build_personal_connection_scope(
    std::string_view app_identifier, std::string_view api_origin, std::string_view owner_id) {
  // Each refusal below gives the same failure, so the caller cannot tell a bad origin from a bad
  // identifier or owner.
  const auto refused = [] { return std::unexpected(PersonalFailure::invalid_endpoint()); };
  auto parsed = url::parse(api_origin);
  if (!parsed) return refused();
  if (app_identifier.empty() || app_identifier.size() > kPersonalTextLimit) return refused();
  if (owner_id.empty() || owner_id.size() > kPersonalTextLimit) return refused();
  if (unicode_text::has_control_character(owner_id)) return refused();
  const url::Url& address = *parsed;
  const std::string path = address.pathname();
  // Only a bare origin is accepted. A path of "/" is allowed because origin() leaves the path out,
  // so an origin written with or without the final slash gives the same scope and finds the same
  // saved connections.
  if ((address.scheme != "https" && address.scheme != "http") || !address.username.empty() ||
      !address.password.empty() || !address.host || (path != "" && path != "/") || address.query ||
      address.fragment)
    return refused();
  PersonalConnectionScope scope;
  // An identifier of "app" gives the service "app.personal-ai.v1".
  scope.service = std::string(app_identifier) + std::string(kPersonalConnectionServiceSuffix);
  scope.origin = address.origin();
  scope.subject = std::string(owner_id);
  return scope;
}

PersonalResult<PersonalConnectionScope> personal_connection_scope(
    std::string_view app_identifier, const terminal::session::Binding& binding) {
  return build_personal_connection_scope(app_identifier, binding.origin, binding.owner_id);
}

std::string personal_connection_account_name(const PersonalConnectionScope& scope,
                                             const ResolvedPersonalConnection& connection) {
  // The order of these parts and their compact text form fix the name. Changing either gives every
  // connection a new name, and entries saved under the old one are no longer found. The
  // destination is included, so one local runtime on two ports has two credential entries,
  // although the in-memory map holds one connection per provider.
  const Json parts = Json::array(
      {1, scope.origin, scope.subject,
       std::string(records::enum_text(connection.configuration.provider)), connection.destination});
  return crypto::sha256_hex(records::compact_text(parts));
}

PersonalResult<platform::CredentialStoreEntry> open_personal_connection_entry(
    platform::CredentialStoreCell& store, const PersonalConnectionScope& scope,
    const ResolvedPersonalConnection& connection) {
  auto entry = platform::open_credential_entry(store, scope.service,
                                               personal_connection_account_name(scope, connection));
  if (!entry) return std::unexpected(PersonalFailure::storage_unavailable());
  return std::move(*entry);
}

Result<Stored> load_stored_personal_connection(std::span<const std::uint8_t> bytes,
                                               const Configuration& expected) {
  const auto unavailable = [] { return fail(PersonalFailure::storage_unavailable().to_error()); };
  if (bytes.size() > kStoredPersonalConnectionLimit) return unavailable();
  auto stored = read_stored_personal_connection(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!stored) return unavailable();
  // The rule gets a copy of the stored configuration, and the record itself stays as it was read.
  // An endpoint stored with a trailing slash is therefore compared in normalised form but returned
  // as written, and a caller that needs the destination must resolve the result again.
  auto resolved = validate_personal_endpoint(stored->configuration);
  if (!resolved) return fail(resolved.error().to_error());
  // The caller may name a local runtime by its default endpoint; both sides
  // are compared as the endpoint rule resolves them.
  auto wanted = validate_personal_endpoint(expected);
  // Models are not compared: a record saved with one model is accepted when the caller expects
  // another.
  if (!wanted || resolved->configuration.provider != wanted->configuration.provider ||
      resolved->configuration.local_endpoint != wanted->configuration.local_endpoint)
    return unavailable();
  if (!stored->secret.empty() && !terminal_provider::validate_provider_key_text(stored->secret))
    return unavailable();
  return std::move(*stored);
}

// ---- Connection store ------------------------------------------------------

namespace {

// The version named here also stands in PersonalFailure::codex_unverified, so the two sentences
// have to change together.
constexpr std::string_view kCodexNotice =
    "Codex uses the official client's existing login and account-level instructions. Embedded "
    "analysis supports verified Codex 0.163.0 with all action tools disabled; other versions can "
    "be opened in Connections.";
// The version named here also stands in PersonalFailure::grok_unverified, so the two sentences
// have to change together.
constexpr std::string_view kGrokNotice =
    "Grok account uses official Grok Build 1.0.62 [alpha] and its existing login. Action tools, "
    "personal skills and project instructions are disabled. The official client owns managed "
    "policy, account routing and metadata requests, including titles; Send may make multiple "
    "requests.";

std::string_view status_state(const CachedPersonalConnection& cached) {
  // The model is tested before the provider, so a missing model hides every other state, a missing
  // key included.
  if (cached.resolved.configuration.model.empty()) return "model_required";
  switch (cached.resolved.configuration.provider) {
    case Provider::ollama:
    case Provider::lmstudio:
      // A local runtime is configured without a key, so credential_saved is not consulted for it.
      return "configured";
    case Provider::codex:
    case Provider::grok:
      return "client_verification_required";
    case Provider::openai:
    case Provider::anthropic:
    case Provider::xai:
      break;
  }
  return cached.credential_saved ? "configured" : "not_configured";
}

}  // namespace

void lock_personal_connections(PersonalConnectionStore& store) {
  auto hold = store.connections.lock_through_poison();
  // Cached connections stay in the map with their flags still true; only work holding the older
  // generation is refused. Because the map is locked, a store that has already compared
  // generations finishes before this advance, and a later one sees the new value.
  store.generation_.fetch_add(1);
}

void clear_personal_connections(PersonalConnectionStore& store) {
  auto hold = store.connections.lock_through_poison();
  // The advance comes before the poison test, so work under the old generation goes stale even
  // when the map cannot be touched.
  store.generation_.fetch_add(1);
  if (store.connections.is_poisoned()) return;
  for (auto& [key, cached] : *hold) {
    // Copies and leases outlive the map entry, and the shared flag is how they learn that it is
    // gone. It must be cleared before the map drops its own reference.
    if (cached.current) cached.current->store(false);
  }
  hold->clear();
}

PersonalResult<CachedPersonalConnection> load_personal_connection(
    PersonalConnectionStore& store, const PersonalConnectionScope& scope, Provider provider) {
  auto connections = store.connections.lock();
  if (!connections) return std::unexpected(PersonalFailure::selection_changed());
  auto found = (*connections)->find(PersonalConnectionKey{scope, provider});
  if (found == (*connections)->end()) return std::unexpected(PersonalFailure::key_missing());
  return found->second;
}

PersonalResult<void> store_personal_connection(PersonalConnectionStore& store,
                                               const PersonalConnectionScope& scope,
                                               ResolvedPersonalConnection resolved,
                                               bool credential_saved, bool stored,
                                               std::uint64_t generation) {
  auto connections = store.connections.lock();
  // The generation is compared with the lock held. Compared earlier, it could advance between the
  // test and the insertion, and a cleared store would receive an old connection.
  if (!connections || generation != store.generation()) {
    return std::unexpected(PersonalFailure::selection_changed());
  }
  // The key reads the provider out of `resolved`, so it has to be built before `resolved` is moved
  // into the new entry.
  PersonalConnectionKey key{scope, resolved.configuration.provider};
  CachedPersonalConnection fresh{.resolved = std::move(resolved),
                                 .current = std::make_shared<std::atomic<bool>>(true),
                                 .credential_saved = credential_saved,
                                 .stored = stored};
  auto [slot, inserted] = (*connections)->try_emplace(std::move(key));
  // A fresh slot has a null flag and nothing to retire. For an existing one the old flag is
  // cleared before it is overwritten: after two stores for one provider, copies of the first read
  // false and copies of the second read true.
  if (!inserted && slot->second.current) slot->second.current->store(false);
  slot->second = std::move(fresh);
  return {};
}

PersonalResult<void> remove_cached_personal_connection(PersonalConnectionStore& store,
                                                       const PersonalConnectionScope& scope,
                                                       Provider provider,
                                                       const CurrentFlag& expected,
                                                       std::uint64_t generation) {
  auto connections = store.connections.lock();
  if (!connections || generation != store.generation()) {
    return std::unexpected(PersonalFailure::selection_changed());
  }
  auto found = (*connections)->find(PersonalConnectionKey{scope, provider});
  // This compares which flag object is held, not its value. Storing an identical connection again
  // makes a new flag, so a removal prepared for the earlier one is refused.
  if (found == (*connections)->end() || found->second.current != expected) {
    return std::unexpected(PersonalFailure::selection_changed());
  }
  if (found->second.current) found->second.current->store(false);
  (*connections)->erase(found);
  return {};
}

PersonalResult<ConnectionStatus> read_personal_connection_status(
    PersonalConnectionStore& store, const PersonalConnectionScope& scope, Provider provider) {
  // This works on a copy taken under the lock, so the status describes that moment and the map may
  // have changed by the time it is returned.
  auto cached = load_personal_connection(store, scope, provider);
  if (!cached) return std::unexpected(cached.error());
  ConnectionStatus status;
  status.state = std::string(status_state(*cached));
  status.configuration = cached->resolved.configuration;
  status.credential_saved = cached->credential_saved;
  // The client search runs outside the store lock, on every call.
  switch (provider) {
    case Provider::codex:
      status.embedded_available = find_codex_executable().has_value();
      status.message = std::string(kCodexNotice);
      break;
    case Provider::grok:
      status.embedded_available = find_grok_executable().has_value();
      status.message = std::string(kGrokNotice);
      break;
    default:
      // The remaining providers need no client program, so they count as available and carry no
      // notice.
      status.embedded_available = true;
      break;
  }
  return status;
}

}  // namespace tessaline::personal_ai
