// The operating system's credential store: entries named by {service,
// account} whose secrets are exact bytes (a secret may hold 0x00 bytes; it
// is never treated as NUL-terminated text). On Linux the Secret Service
// (libsecret) serves it; an in-memory backend serves callers' unit tests.
//
// Implementations are safe to call from any thread; each call is one
// blocking round trip and belongs on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "common/secret.h"

namespace tessaline::platform {

struct CredentialEntry {
  std::string service;
  std::string account;

  friend auto operator<=>(const CredentialEntry&, const CredentialEntry&) = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, or nothing when the entry does not exist.
  virtual Result<std::optional<SecretBytes>> read(const CredentialEntry& entry) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> write(const CredentialEntry& entry, const SecretBytes& secret) = 0;
  // True when an entry was removed, false when there was none.
  virtual Result<bool> remove(const CredentialEntry& entry) = 0;
};

}  // namespace tessaline::platform
