// The Secret Service (libsecret) backend of the credential store: each
// entry is one item of the default collection with the attributes
// {service, account}; its secret is stored as a binary value of content type
// application/octet-stream, so the bytes come back exactly (0x00 included).
// A read that finds nothing while the default collection stays locked (its
// unlock prompt could not be shown) fails instead of answering "absent".
//
// Thread-safe: libsecret's synchronous calls may be made from any thread;
// each is one D-Bus round trip and belongs on the blocking pool.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace tessaline::platform {

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Connects to the session's Secret Service; fails when none answers.
  static Result<std::unique_ptr<SecretServiceCredentialStore>> open();

  Result<std::optional<SecretBytes>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, const SecretBytes& secret) override;
  Result<bool> remove(const CredentialEntry& entry) override;

 private:
  SecretServiceCredentialStore() = default;
};

}  // namespace tessaline::platform
