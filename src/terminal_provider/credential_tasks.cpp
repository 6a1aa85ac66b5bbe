#include "src/terminal_provider/credential_tasks.h"

#include "platform/credential_entry.h"

namespace tessaline::terminal_provider {
namespace {

// The frame both tasks share: the process lock, the key's lock file and
// its entry, then `work` on the entry. The key lock is released before the
// process lock (the guard outlives the lock file).
template <class Work>
Result<KeyState> with_key_entry(const ProviderKeyLocation& location,
                                const ProviderCredentialTaskServices& services, Work&& work) {
  auto held = services.lock.lock();
  if (!held) return fail(std::string(kProviderCredentialLockPoisoned));
  const ProviderKeyLock key_lock =
      TRY(acquire_provider_key_lock(location.lock_directory, location.key_id,
                                    {.files = &services.files, .clock = &services.clock}));
  const platform::CredentialStoreEntry entry =
      TRY(platform::open_credential_entry(services.credentials, location.service, location.key_id));
  return work(entry);
}

}  // namespace

ProviderCredentialLock& provider_credential_lock() {
  // Process-wide by design: all provider key work of this process is
  // serialised on it.
  static ProviderCredentialLock lock;
  return lock;
}

Result<KeyState> provider_credential_status_worker(ProviderKeyLocation location,
                                                   const ProviderCredentialTaskServices& services) {
  return with_key_entry(location, services, [](const platform::CredentialStoreEntry& entry) {
    return provider_key_state(entry);
  });
}

Result<KeyState> provider_credential_write_worker(ProviderKeyLocation location,
                                                  ProviderKeyChange change,
                                                  const ProviderCredentialTaskServices& services) {
  // The key's buffer is a zeroising one: it is wiped when `change` goes,
  // on every path out of the task.
  return with_key_entry(location, services, [&](const platform::CredentialStoreEntry& entry) {
    const AccountWatch account{change.account_counter.get(), change.account_generation};
    return apply_provider_key_change(entry, std::move(change.new_key), account);
  });
}

}  // namespace tessaline::terminal_provider
