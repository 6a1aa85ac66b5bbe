/*
 * Carries out saving, restoring, removing and loading a connection across two places that must
 * agree: the in-memory connection store and the credential store. A save first resolves the
 * endpoint, then takes one of three routes: client providers and local runtimes without a new key
 * may go to memory alone, and the rest pass through CredentialSave, which changes the credential
 * entry first and the memory store last. Slow steps are followed by a fresh look at the selection,
 * and the action's generation is also handed to the store's own write operations.
 */
#include "src/terminal/personal/connection_actions.h"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "src/terminal/personal/personal_session.h"

namespace tessaline::personal_ai {
namespace {

using Kind = SecretInput::Kind;

// These two providers run through a client program, so the bodies below keep no key and open no
// credential entry when saving or loading them.
bool is_client(Provider provider) {
  return provider == Provider::codex || provider == Provider::grok;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The between-steps check: generation, ownership, generation again.
bool selection_current(const ConnectionAction& action) {
  // The second comparison catches a change that lands during the ownership call: if the action
  // holds generation 5 and the store moves to 6 meanwhile, the first test passes and the last one
  // fails.
  if (action.generation != action.store->generation()) return false;
  if (!terminal::personal_session::owned_session_from_state(action.app, action.selection)) {
    return false;
  }
  return action.generation == action.store->generation();
}

// Ownership alone, for places where the generation is passed to the store operation that follows
// or, in the load for use, is not consulted.
bool owned(const ConnectionAction& action) {
  return terminal::personal_session::owned_session_from_state(action.app, action.selection);
}

std::unexpected<PersonalFailure> selection_changed() {
  return std::unexpected(PersonalFailure::selection_changed());
}
std::unexpected<PersonalFailure> storage_unavailable() {
  return std::unexpected(PersonalFailure::storage_unavailable());
}

// A refusal of the stored-text check: the endpoint rule's sentence passes
// through, every other refusal is the store's.
PersonalFailure stored_text_failure(const Error& error) {
  // The match is on the exact message text, so an endpoint error with any other wording comes out
  // as storage_unavailable.
  if (error.message == PersonalFailure::invalid_endpoint().message()) {
    return PersonalFailure::invalid_endpoint();
  }
  return PersonalFailure::storage_unavailable();
}

// The lock is named after the credential account, so two actions on the same account contend for
// the same lock. The caller must keep the returned object alive for as long as it touches the
// entry.
PersonalResult<terminal_provider::ProviderKeyLock> take_lock(const ConnectionAction& action,
                                                             const ResolvedPersonalConnection& c) {
  auto lock = terminal_provider::acquire_provider_key_lock(
      action.lock_directory, personal_connection_account_name(action.scope, c),
      action.lock_options);
  if (!lock) return storage_unavailable();  // a busy lock included
  return std::move(*lock);
}

// Has three outcomes that callers must tell apart: a failure, an empty optional when there is no
// entry, and the entry's bytes.
PersonalResult<std::optional<SecretBytes>> read_entry(const platform::CredentialStoreEntry& entry) {
  auto text = terminal_provider::read_credential_secret(entry);
  if (!text) return storage_unavailable();
  return std::move(*text);
}

bool same_bytes(const SecretBytes& a, std::string_view b) {
  // Sizes are compared first because this form of std::equal trusts the second range to be as long
  // as the first. The cast matters where char is signed: byte 195 would otherwise be compared with
  // -61 and never match.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); });
}

PersonalResult<ConnectionStatus> status_of(const ConnectionAction& action, Provider provider) {
  return read_personal_connection_status(*action.store, action.scope, provider);
}

// A failed load counts as no match. Only the destination is compared, so a change of model alone
// still finds the same stored connection.
bool cached_same_stored(const PersonalResult<CachedPersonalConnection>& cached,
                        const ResolvedPersonalConnection& resolved) {
  return cached && cached->stored && cached->resolved.destination == resolved.destination;
}

// The credential-store part of a save, from its lock file to the store.
class CredentialSave {
 public:
  // Keeps a reference to the action, which must outlive this object; the connection and the secret
  // are owned.
  CredentialSave(const ConnectionAction& action, ResolvedPersonalConnection resolved,
                 SecretInput secret)
      : action_(action), resolved_(std::move(resolved)), secret_(std::move(secret)) {}

  // The lock is a local of this function, so it is still held while write, forget and any
  // roll-back inside them run. The entry must be opened and its previous text read before either
  // of them starts, since roll_back depends on both.
  PersonalResult<ConnectionStatus> run() {
    const Provider provider = resolved_.configuration.provider;
    const bool local_without_key = is_local_runtime(provider) && secret_.kind != Kind::replace;
    auto lock = take_lock(action_, resolved_);
    if (!lock) return std::unexpected(lock.error());
    auto opened = open_personal_connection_entry(*action_.credentials, action_.scope, resolved_);
    if (!opened) return std::unexpected(opened.error());
    entry_.emplace(std::move(*opened));
    if (!selection_current(action_)) return selection_changed();
    // Asked again although the caller already did: the cached connection may have changed while
    // the lock was being taken. Without a matching stored connection there is no entry to keep or
    // forget, so the connection goes to memory alone.
    if (local_without_key &&
        !cached_same_stored(load_personal_connection(*action_.store, action_.scope, provider),
                            resolved_)) {
      return store_in_memory();
    }
    auto previous = read_entry(*entry_);
    if (!previous) return std::unexpected(previous.error());
    previous_ = std::move(*previous);
    // The last check before the entry is touched. Up to here a failure can simply return; once a
    // write or delete has been tried, it has to go through roll_back.
    if (!selection_current(action_)) return selection_changed();
    // Forgetting differs by provider: a local runtime loses its entry, while a hosted provider
    // goes on to write, which stores the configuration with an empty key.
    if (is_local_runtime(provider) && secret_.kind == Kind::forget) return forget();
    return write();
  }

 private:
  PersonalResult<ConnectionStatus> store_in_memory() {
    const Provider provider = resolved_.configuration.provider;
    auto stored = store_personal_connection(*action_.store, action_.scope, resolved_, false, false,
                                            action_.generation);
    if (!stored) return std::unexpected(stored.error());
    return status_of(action_, provider);
  }

  PersonalResult<ConnectionStatus> write() {
    const Provider provider = resolved_.configuration.provider;
    SecretBytes key;
    // Keeping a key when no entry exists falls through with an empty key, the same result as
    // forget.
    if (secret_.kind == Kind::keep && previous_) {
      auto kept = load_stored_personal_connection(*previous_, resolved_.configuration);
      // No roll-back is needed here because nothing has been written yet.
      if (!kept) return std::unexpected(stored_text_failure(kept.error()));
      key = std::move(kept->secret);
    } else if (secret_.kind == Kind::replace) {
      const auto given = bytes_of(secret_.key.view());
      key.assign(given.begin(), given.end());
    }
    // Tells an entry with a key from one whose text ends in "secret":[]. The load for use relies
    // on this flag to decide whether to read the entry at all.
    const bool credential_saved = !key.empty();
    const SecretString text = write_stored_personal_connection(resolved_.configuration, key);
    // A write that reports failure is rolled back too, since it may not have left the old entry
    // intact.
    if (!terminal_provider::write_credential_secret(*entry_, bytes_of(text.view()))) {
      return roll_back(PersonalFailure::storage_unavailable());
    }
    auto read_back = terminal_provider::read_credential_secret(*entry_);
    if (!read_back || !*read_back || !same_bytes(**read_back, text.view())) {
      return roll_back(PersonalFailure::storage_unavailable());
    }
    if (!selection_current(action_)) return roll_back(PersonalFailure::selection_changed());
    // The memory store comes last, so a connection is not announced there before its entry has
    // been verified. If the store refuses, for instance over the generation, the entry is put
    // back.
    auto stored = store_personal_connection(*action_.store, action_.scope, resolved_,
                                            credential_saved, true, action_.generation);
    if (!stored) return roll_back(stored.error());
    return status_of(action_, provider);
  }

  PersonalResult<ConnectionStatus> forget() {
    if (!terminal_provider::delete_credential_secret(*entry_)) {
      return roll_back(PersonalFailure::storage_unavailable());
    }
    auto read_back = terminal_provider::read_credential_secret(*entry_);
    // Success means the read worked and found nothing; a failed read does not prove that the entry
    // is gone.
    if (!read_back || *read_back) return roll_back(PersonalFailure::storage_unavailable());
    if (!selection_current(action_)) return roll_back(PersonalFailure::selection_changed());
    auto stored = store_personal_connection(*action_.store, action_.scope, resolved_, false, false,
                                            action_.generation);
    if (!stored) return roll_back(stored.error());
    return status_of(action_, resolved_.configuration.provider);
  }

  // The entry as it was before the save: its previous text, or none.
  std::unexpected<PersonalFailure> roll_back(PersonalFailure cause) {
    const bool restored =
        previous_ ? terminal_provider::write_credential_secret(*entry_, *previous_).has_value()
                  : terminal_provider::delete_credential_secret(*entry_).has_value();
    // A failed roll-back hides the original cause, because the entry's state is then unknown and
    // that matters more to the caller.
    if (!restored) return storage_unavailable();
    return std::unexpected(cause);
  }

  const ConnectionAction& action_;
  ResolvedPersonalConnection resolved_;
  SecretInput secret_;
  std::optional<platform::CredentialStoreEntry> entry_;
  std::optional<SecretBytes> previous_;  // wiped with this object
};

}  // namespace

PersonalResult<ConnectionStatus> save_personal_connection(const ConnectionAction& action,
                                                          Configuration configuration,
                                                          SecretInput secret) {
  auto resolved = validate_personal_endpoint(std::move(configuration));
  if (!resolved) return std::unexpected(resolved.error());
  const Provider provider = resolved->configuration.provider;

  if (is_client(provider)) {
    // A client provider has no place for a key, so a given one is refused and not silently
    // dropped. Keep and forget are treated alike.
    if (secret.kind == Kind::replace) return std::unexpected(PersonalFailure::invalid_endpoint());
    if (!owned(action)) return selection_changed();
    auto stored = store_personal_connection(*action.store, action.scope, std::move(*resolved),
                                            false, false, action.generation);
    if (!stored) return std::unexpected(stored.error());
    return status_of(action, provider);
  }

  // A local runtime without a new key touches the credential store only to
  // forget or keep the entry of the stored connection it already caches.
  if (is_local_runtime(provider) && secret.kind != Kind::replace &&
      !cached_same_stored(load_personal_connection(*action.store, action.scope, provider),
                          *resolved)) {
    if (!selection_current(action)) return selection_changed();
    auto again = load_personal_connection(*action.store, action.scope, provider);
    // A matching stored connection that appeared since the first look has a credential entry
    // behind it. Storing over it from here, without the lock, would leave that entry out of step,
    // so the save fails instead.
    if (cached_same_stored(again, *resolved)) return storage_unavailable();
    auto stored = store_personal_connection(*action.store, action.scope, std::move(*resolved),
                                            false, false, action.generation);
    if (!stored) return std::unexpected(stored.error());
    return status_of(action, provider);
  }

  return CredentialSave(action, std::move(*resolved), std::move(secret)).run();
}

PersonalResult<ConnectionStatus> restore_personal_connection(const ConnectionAction& action,
                                                             Configuration configuration) {
  // The requested configuration serves to find the entry and to check its text; what goes back
  // into the store is built from the stored configuration further down.
  auto resolved = validate_personal_endpoint(std::move(configuration));
  if (!resolved) return std::unexpected(resolved.error());
  const Provider provider = resolved->configuration.provider;
  if (provider == Provider::codex) return std::unexpected(PersonalFailure::codex_unverified());
  if (provider == Provider::grok) return std::unexpected(PersonalFailure::invalid_endpoint());
  if (!owned(action)) return selection_changed();

  auto lock = take_lock(action, *resolved);
  if (!lock) return std::unexpected(lock.error());
  auto entry = open_personal_connection_entry(*action.credentials, action.scope, *resolved);
  if (!entry) return std::unexpected(entry.error());
  if (!selection_current(action)) return selection_changed();

  auto text = read_entry(*entry);
  if (!text) return std::unexpected(text.error());
  // A missing entry is key_missing, but an entry with an empty key is still restored, with
  // credential_saved false.
  if (!*text) return std::unexpected(PersonalFailure::key_missing());
  auto stored = load_stored_personal_connection(**text, resolved->configuration);
  if (!stored) return std::unexpected(stored_text_failure(stored.error()));
  const bool credential_saved = !stored->secret.empty();
  // The stored configuration goes through the endpoint rule again, because it comes from saved
  // text and may differ from the request, for example in its model.
  auto restored = validate_personal_endpoint(stored->configuration);
  if (!restored) return std::unexpected(restored.error());
  if (!selection_current(action)) return selection_changed();
  auto kept = store_personal_connection(*action.store, action.scope, std::move(*restored),
                                        credential_saved, true, action.generation);
  if (!kept) return std::unexpected(kept.error());
  return status_of(action, provider);
}

PersonalResult<void> remove_personal_connection(const ConnectionAction& action, Provider provider) {
  auto cached = load_personal_connection(*action.store, action.scope, provider);
  if (!cached) return std::unexpected(cached.error());
  if (!selection_current(action)) return selection_changed();

  // Declared outside the block so that the lock outlives it and is held through the delete and the
  // removal from memory.
  std::optional<terminal_provider::ProviderKeyLock> lock;
  if (cached->stored) {
    auto taken = take_lock(action, cached->resolved);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  // Taking the lock can wait, so the selection is checked once more before the delete, which is
  // not undone.
  if (!selection_current(action)) return selection_changed();
  if (cached->stored) {
    auto entry =
        open_personal_connection_entry(*action.credentials, action.scope, cached->resolved);
    if (!entry) return std::unexpected(entry.error());
    if (!terminal_provider::delete_credential_secret(*entry)) return storage_unavailable();
  }
  if (!owned(action)) return selection_changed();
  // Passes the current marker of the loaded connection along with the generation, so the store can
  // tell it from a newer one for the same provider.
  return remove_cached_personal_connection(*action.store, action.scope, provider, cached->current,
                                           action.generation);
}

// Loads the connection twice, with the entry opened in between, and builds the lease from the
// second copy, so a change made during the opening is picked up.
PersonalResult<std::shared_ptr<const PersonalConnectionLease>> load_personal_connection_for_use(
    const ConnectionAction& action, Provider provider) {
  auto first = load_personal_connection(*action.store, action.scope, provider);
  if (!first) return std::unexpected(first.error());
  std::optional<platform::CredentialStoreEntry> entry;
  if (first->stored) {
    auto opened =
        open_personal_connection_entry(*action.credentials, action.scope, first->resolved);
    if (!opened) return std::unexpected(opened.error());
    entry.emplace(std::move(*opened));
  }
  auto cached = load_personal_connection(*action.store, action.scope, provider);
  if (!cached) return std::unexpected(cached.error());
  if (!owned(action)) return selection_changed();

  auto lease = std::make_shared<PersonalConnectionLease>();
  lease->resolved = cached->resolved;
  lease->current = cached->current;
  // Clients need no key, so their lease is returned before the credential entry is read.
  if (is_client(provider)) return lease;

  if (cached->stored && cached->credential_saved) {
    // The entry opened for the first copy names this one only when both
    // are the same connection.
    if (!entry || !(first->resolved == cached->resolved)) {
      auto opened =
          open_personal_connection_entry(*action.credentials, action.scope, cached->resolved);
      if (!opened) return std::unexpected(opened.error());
      entry.emplace(std::move(*opened));
    }
    auto text = read_entry(*entry);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(PersonalFailure::key_missing());
    auto stored = load_stored_personal_connection(**text, cached->resolved.configuration);
    if (!stored) return std::unexpected(stored_text_failure(stored.error()));
    const SecretBytes& key = stored->secret;
    // Copies the key into the lease, since stored is released at the end of this block. An empty
    // key gives a secret that is present but empty, which the check at the end also treats as
    // missing.
    lease->secret.emplace(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  } else if (!cached->stored && cached->credential_saved) {
    return storage_unavailable();
  }
  // Looked at after the credential read, which can block: a connection replaced or removed
  // meanwhile must not be handed out. The lease carries the same marker.
  if (!owned(action) || !cached->current || !cached->current->load()) return selection_changed();
  // Local runtimes may work without a key; other providers reaching this point need a non-empty
  // one.
  if (!is_local_runtime(provider) && (!lease->secret || lease->secret->view().empty())) {
    return std::unexpected(PersonalFailure::key_missing());
  }
  return lease;
}

}  // namespace tessaline::personal_ai
