/*
 * Keeps secrets in a map under one mutex; each operation checks the set failure first, so a
 * failing store leaves its entries untouched and shows them again once the failure is cleared.
 */
#include "platform/credential_store_memory.h"

namespace tessaline::platform {

Result<std::optional<SecretBytes>> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  auto found = entries_.find(entry);
  // Absence is a success holding an empty optional, distinct from the failure above.
  if (found == entries_.end()) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>{found->second};
}

Result<void> MemoryCredentialStore::write(const CredentialEntry& entry, const SecretBytes& secret) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  entries_[entry] = secret;
  return {};
}

Result<bool> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  // Keys are unique, so erase gives 1 or 0; removing twice answers true, then false.
  return entries_.erase(entry) > 0;
}

void MemoryCredentialStore::fail_with(std::string sentence) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(sentence);
}

}  // namespace tessaline::platform
