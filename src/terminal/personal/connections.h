// The rules every personal AI connection passes through and the names it
// is stored under:
//   - the endpoint rule: an exact model text, and for a hosted provider or
//     a command-line client no endpoint of its own (its destination is
//     fixed when the program is built), for a local runtime a loopback IP
//     literal with path "/v1" (`ResolvedPersonalConnection`);
//   - the connection scope: the application, the hosted-API origin and the
//     signed-in owner every saved connection belongs to;
//   - the credential-store entry {"<identifier>.personal-ai.v1", account
//     name} and the lock file "<account name>.lock" of "personal-ai-locks",
//     and the check of the stored text read back from that entry;
//   - the in-memory store of the connections saved or restored in this run
//     (`PersonalConnectionStore`), each with a shared current flag that its
//     copies and leases watch, and the store's generation that every
//     connection action re-checks between its steps.
//
// Pure functions but the entry opening, which touches the credential store
// and belongs on the blocking pool; safe from any thread. The store's lock
// guards only its map and is taken after the personal assistant owner's
// lock, never before it, and never across a credential-store call, a file
// search or a re-check of the selection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/poisonable_mutex.h"
#include "common/secret.h"
#include "platform/credential_entry.h"
#include "src/terminal/personal/config.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/records.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::personal_ai {

inline constexpr std::string_view kPersonalConnectionServiceSuffix = ".personal-ai.v1";
inline constexpr std::string_view kPersonalConnectionLockDirectory = "personal-ai-locks";

// The destinations fixed at build time; they are no settings.
inline constexpr std::string_view kOpenaiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kXaiBase = "https://api.x.ai/v1";
inline constexpr std::string_view kOllamaDefault = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kLmstudioDefault = "http://127.0.0.1:1234/v1";
inline constexpr std::string_view kCodexDestination = "official-client://codex";
inline constexpr std::string_view kGrokDestination = "official-client://grok";

inline constexpr std::size_t kPersonalTextLimit = 256;
inline constexpr std::size_t kStoredPersonalConnectionLimit = 131'072;

// The configuration after the endpoint rule: a local runtime's endpoint is
// the normalised text, which is also the destination; the other kinds have
// no endpoint and their fixed destination.
struct ResolvedPersonalConnection {
  Configuration configuration;
  std::string destination;

  friend bool operator==(const ResolvedPersonalConnection&,
                         const ResolvedPersonalConnection&) = default;
};

struct PersonalConnectionScope {
  std::string service;
  std::string origin;   // the API origin's ASCII serialisation
  std::string subject;  // the session binding's owner id

  friend bool operator==(const PersonalConnectionScope&, const PersonalConnectionScope&) = default;
};

bool is_local_runtime(Provider provider);

PersonalResult<ResolvedPersonalConnection> validate_personal_endpoint(Configuration configuration);

PersonalResult<PersonalConnectionScope> build_personal_connection_scope(
    std::string_view app_identifier, std::string_view api_origin, std::string_view owner_id);
// The scope of the selected terminal's binding.
PersonalResult<PersonalConnectionScope> personal_connection_scope(
    std::string_view app_identifier, const terminal::session::Binding& binding);

// SHA-256 over [1,origin,subject,provider,destination] in 64 lower-case
// hexadecimal digits; the model is not part of it.
std::string personal_connection_account_name(const PersonalConnectionScope& scope,
                                             const ResolvedPersonalConnection& connection);

// The connection's entry; any store failure is storage_unavailable.
PersonalResult<platform::CredentialStoreEntry> open_personal_connection_entry(
    platform::CredentialStoreCell& store, const PersonalConnectionScope& scope,
    const ResolvedPersonalConnection& connection);

// The stored text of a personal assistant connection checked against the
// connection the caller expects: at most 131,072 bytes, a readable Stored,
// its configuration through the endpoint rule (whose sentence passes
// through), the same provider and endpoint as `expected`, and an empty key
// or one that meets the provider key text rule. Every other failure is
// storage_unavailable's sentence; a refused record's key is wiped.
Result<Stored> load_stored_personal_connection(std::span<const std::uint8_t> bytes,
                                               const Configuration& expected);

// ---- Connection store ------------------------------------------------------

// True from a connection's insertion until it is replaced, removed or
// cleared, then false for ever; every copy and lease shares the one flag.
using CurrentFlag = std::shared_ptr<std::atomic<bool>>;

struct CachedPersonalConnection {
  ResolvedPersonalConnection resolved;
  CurrentFlag current;
  bool credential_saved = false;  // a non-empty key is saved for it
  bool stored = false;            // its Stored text is in the credential store
};

// The connection a preview, a discovery or a send uses: the resolved
// connection, the key when one is needed, and the store entry's current
// flag. Held in a shared handle; the key is wiped with the last holder.
struct PersonalConnectionLease {
  ResolvedPersonalConnection resolved;
  std::optional<SecretString> secret;
  CurrentFlag current;

  Provider provider() const { return resolved.configuration.provider; }
  const std::string& model() const { return resolved.configuration.model; }
  const std::string& destination() const { return resolved.destination; }
  bool is_current() const { return current && current->load(); }
};

// A scope holds at most one connection per provider: neither the model nor
// the destination is part of the key.
struct PersonalConnectionKey {
  PersonalConnectionScope scope;
  Provider provider = Provider::openai;

  friend bool operator<(const PersonalConnectionKey& a, const PersonalConnectionKey& b) {
    return std::tie(a.scope.service, a.scope.origin, a.scope.subject, a.provider) <
           std::tie(b.scope.service, b.scope.origin, b.scope.subject, b.provider);
  }
};

// One per program, beside the personal assistant owner's state. Empty at
// start-up and never written to disk.
class PersonalConnectionStore {
 public:
  // Read without the lock: an action tests it between its steps without
  // blocking, and a stale read only makes it fail at its store call.
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // The map; a leaf lock, taken after the owner's lock. Poisoned when a
  // holder failed: loads and stores then answer selection_changed.
  PoisonableMutex<std::map<PersonalConnectionKey, CachedPersonalConnection>> connections;

 private:
  friend void lock_personal_connections(PersonalConnectionStore& store);
  friend void clear_personal_connections(PersonalConnectionStore& store);
  // Advanced only with `connections` held (through poison too, so that a
  // broken store still makes every action under it stale).
  std::atomic<std::uint64_t> generation_{0};
};

// Advances the generation by one.
void lock_personal_connections(PersonalConnectionStore& store);
// Advances the generation, clears every cached connection's current flag
// and removes them all; a poisoned store is left as it is (its generation
// still advances).
void clear_personal_connections(PersonalConnectionStore& store);
// A copy of the cached connection (sharing its current flag), or
// key_missing.
PersonalResult<CachedPersonalConnection> load_personal_connection(
    PersonalConnectionStore& store, const PersonalConnectionScope& scope, Provider provider);
// Inserts under (scope, provider) with a new current flag when `generation`
// is still the store's, dropping (and un-currenting) what was there; else
// selection_changed and nothing stored.
PersonalResult<void> store_personal_connection(PersonalConnectionStore& store,
                                               const PersonalConnectionScope& scope,
                                               ResolvedPersonalConnection resolved,
                                               bool credential_saved, bool stored,
                                               std::uint64_t generation);
// Removes the entry under (scope, provider) only while `generation` is the
// store's and the entry is still the one whose flag is `expected`; its flag
// is cleared. selection_changed otherwise.
PersonalResult<void> remove_cached_personal_connection(PersonalConnectionStore& store,
                                                       const PersonalConnectionScope& scope,
                                                       Provider provider,
                                                       const CurrentFlag& expected,
                                                       std::uint64_t generation);
// The status shown for a provider: its state word, the cached
// configuration, whether a key is saved, whether the embedded client can
// run (the Codex and Grok clients are searched for on every call, without
// the store lock) and the client notice.
PersonalResult<ConnectionStatus> read_personal_connection_status(
    PersonalConnectionStore& store, const PersonalConnectionScope& scope, Provider provider);

}  // namespace tessaline::personal_ai
