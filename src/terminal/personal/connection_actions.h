// The four blocking bodies behind the personal assistant's connection
// actions: save (with its roll-back), restore, remove and the load for use
// that hands a preview, a discovery or a send its `PersonalConnectionLease`.
//
// Every body works for the selection that was current when the action
// began and re-checks between its steps that it still is: the selection's
// connection generation is the store's, owned_session_from_state holds,
// and the generation is still the store's after that call; otherwise it
// fails with selection_changed. Bodies that write the credential store hold
// the connection's lock file from before their first credential-store call
// to their end. A credential-store write is read back and compared byte for
// byte; a failure after a write puts the previous entry back (or deletes a
// new one).
//
// Blocking (credential store, lock files): run on the blocking pool. The
// connection store's lock is taken only inside its own operations, never
// across a credential-store call. Safe from any thread; several bodies may
// run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/secret.h"
#include "platform/credential_entry.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/config.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/failure.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/records.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::personal_ai {

// What a save does with the API key; the action handler derives it from the
// save action and checks a given key's form before the body runs.
struct SecretInput {
  enum class Kind {
    keep,     // keep the key already saved for this entry, if any
    replace,  // save `key`
    forget,   // save no key (hosted provider) or delete the entry (local runtime)
  };
  Kind kind = Kind::keep;
  SecretString key;  // replace only; wiped with the input

  static SecretInput keep() { return {}; }
  static SecretInput replace(SecretString key) { return {Kind::replace, std::move(key)}; }
  static SecretInput forget() { return {Kind::forget, {}}; }
};

// The inputs the background task prepares for a body.
struct ConnectionAction {
  PersonalConnectionStore* store = nullptr;
  // The selection's connection generation (the load for use does not look
  // at it).
  std::uint64_t generation = 0;
  PersonalConnectionScope scope;
  // "personal-ai-locks" under the application-data directory (not for the
  // load for use).
  std::filesystem::path lock_directory;
  // The running application and the selection, for owned_session_from_state.
  shell::AppHandle app;
  terminal::personal_owner::PersonalSelection selection;
  platform::CredentialStoreCell* credentials = &platform::default_credential_store_cell();
  terminal_provider::KeyLockOptions lock_options{};
};

PersonalResult<ConnectionStatus> save_personal_connection(const ConnectionAction& action,
                                                          Configuration configuration,
                                                          SecretInput secret);
// Puts a connection saved earlier back into the store, with the stored
// model whatever model the request named.
PersonalResult<ConnectionStatus> restore_personal_connection(const ConnectionAction& action,
                                                             Configuration configuration);
// Deletes a stored connection's entry, then takes the very connection it
// loaded out of the store; a deleted entry stays deleted when that fails.
PersonalResult<void> remove_personal_connection(const ConnectionAction& action, Provider provider);
// Takes no lock file and writes nothing.
PersonalResult<std::shared_ptr<const PersonalConnectionLease>> load_personal_connection_for_use(
    const ConnectionAction& action, Provider provider);

}  // namespace tessaline::personal_ai
