// Credential-store entries of the program, made through one process-wide
// installation cell: the first entry request installs the operating
// system's store as the default one; a failure stays in the cell and is
// never retried; every later request sees the same outcome. Every store
// user of the program (provider keys, service connections, personal
// assistant connections) opens its entries through `open_credential_entry`,
// so a store that cannot be reached reads as one sentence everywhere.
//
// Thread-safe: the cell is a one-time initialiser (concurrent first callers
// wait for the one installation); entries may be used from any thread, on
// the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace tessaline::platform {

inline constexpr std::string_view kCredentialStoreUnavailable =
    "OS credential store locked or unavailable.";

// One entry {service, account} of the default store.
class CredentialStoreEntry {
 public:
  CredentialStoreEntry(std::shared_ptr<CredentialStore> store, CredentialEntry entry)
      : store_(std::move(store)), entry_(std::move(entry)) {}

  Result<std::optional<SecretBytes>> read() const { return store_->read(entry_); }
  Result<void> write(const SecretBytes& secret) const { return store_->write(entry_, secret); }
  Result<bool> remove() const { return store_->remove(entry_); }
  const CredentialEntry& names() const noexcept { return entry_; }

 private:
  std::shared_ptr<CredentialStore> store_;
  CredentialEntry entry_;
};

class CredentialStoreCell {
 public:
  using Installer = std::function<Result<std::shared_ptr<CredentialStore>>()>;
  explicit CredentialStoreCell(Installer installer) : installer_(std::move(installer)) {}

  Result<CredentialStoreEntry> create_credential_entry(std::string service, std::string account);

 private:
  Installer installer_;
  std::once_flag once_;  // guards the one fill of outcome_
  Result<std::shared_ptr<CredentialStore>> outcome_ = fail("not installed");
};

// The store of a cell seen as one credential store: each call takes an
// entry from the cell, so the installation happens on the first use (not at
// start-up) and its failure answers every call.
class CellCredentialStore final : public CredentialStore {
 public:
  explicit CellCredentialStore(CredentialStoreCell& cell) : cell_(cell) {}

  Result<std::optional<SecretBytes>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, const SecretBytes& secret) override;
  Result<bool> remove(const CredentialEntry& entry) override;

 private:
  CredentialStoreCell& cell_;
};

// The Secret Service store with its default settings.
Result<std::shared_ptr<CredentialStore>> install_default_credential_store();

// The entry {service, account} of the cell's store; every failure of the
// store is kCredentialStoreUnavailable. Nothing is read or written.
Result<CredentialStoreEntry> open_credential_entry(CredentialStoreCell& store,
                                                   std::string_view service,
                                                   std::string_view account);

// The program's cell (the one process-wide instance) and entries made from it.
CredentialStoreCell& default_credential_store_cell();
Result<CredentialStoreEntry> create_credential_entry(std::string service, std::string account);
// The program's cell as a credential store, for the desktop API client.
CredentialStore& default_credential_store();

}  // namespace tessaline::platform
