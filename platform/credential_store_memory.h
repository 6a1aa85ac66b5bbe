// An in-memory credential store for the unit tests of the store's callers.
// The product always uses the Secret Service backend.
//
// Thread-safe: one mutex guards the map.
#pragma once

#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace tessaline::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<SecretBytes>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, const SecretBytes& secret) override;
  Result<bool> remove(const CredentialEntry& entry) override;

  // Makes every following call fail with this sentence (empty: succeed again),
  // so callers' failure paths can be reached.
  void fail_with(std::string sentence);

 private:
  std::mutex mutex_;  // guards entries_ and failure_
  std::map<CredentialEntry, SecretBytes> entries_;
  std::string failure_;
};

}  // namespace tessaline::platform
