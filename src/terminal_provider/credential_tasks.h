// The two blocking tasks that touch provider keys: the status of a key for
// "terminal_provider_status" and the import or removal of one for
// "terminal_provider_credential". Each runs once on the blocking pool with
// everything it needs moved in, and serialises its store work twice: in
// this process through the one provider credential lock, across instances
// of the program through the key's lock file.
//
// Lock order: the provider credential lock, then the key's lock file; both
// are held for the whole of the store work and released in reverse order.
// A task that fails while holding the process lock poisons it, and every
// later task then answers "OS credential store unavailable." until the
// program restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_entry.h"
#include "platform/file_io.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kProviderCredentialLockPoisoned =
    "OS credential store unavailable.";

// Guards nothing but the right to work on provider keys; a leaf lock taken
// before any key lock file.
using ProviderCredentialLock = PoisonableMutex<std::monostate>;
// The process's one lock.
ProviderCredentialLock& provider_credential_lock();

struct ProviderCredentialTaskServices {
  platform::CredentialStoreCell& credentials = platform::default_credential_store_cell();
  ProviderCredentialLock& lock = provider_credential_lock();
  const platform::file_io::FileIo& files = platform::file_io::system_file_io();
  const Clock& clock = system_clock();
};

// Where one key lives: the lock directory ("terminal-provider-locks" under
// the application-data directory), the 64-digit key id naming both the
// lock file and the entry's account, and the entry's service.
struct ProviderKeyLocation {
  std::filesystem::path lock_directory;
  std::string key_id;
  std::string service;
};

// missing, available, or the first failure's sentence.
Result<KeyState> provider_credential_status_worker(
    ProviderKeyLocation location, const ProviderCredentialTaskServices& services = {});

struct ProviderKeyChange {
  std::optional<SecretBytes> new_key;  // none: remove the key
  std::shared_ptr<const std::atomic<std::uint64_t>> account_counter;
  std::uint64_t account_generation = 0;  // what the command read
};

// available after an import, missing after a removal, or the first
// failure's sentence. The key is wiped when the task ends.
Result<KeyState> provider_credential_write_worker(
    ProviderKeyLocation location, ProviderKeyChange change,
    const ProviderCredentialTaskServices& services = {});

}  // namespace tessaline::terminal_provider
