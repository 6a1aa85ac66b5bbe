// Credential-store entries of the program, made through one process-wide
// installation cell: the first entry request installs the operating
// system's store as the default one; the cell is filled at most once, a
// failure stays in it and is never retried; every request after the fill
// sees the same outcome. Every store user of the program (provider keys,
// service connections, personal assistant connections) opens its entries
// through `open_credential_entry`, so a store that cannot be reached reads
// as one sentence everywhere.
//
// An installation may run in the background (the program's does: its
// keyring may not answer at first use). A request then waits for the fill
// only within a bound; one that ran out fails with the cell's own sentence
// (Error::Kind::timed_out), and those after it look only briefly, until
// the installation ends and fills the cell. A wait that ran out is never
// the cell's outcome.
//
// Thread-safe: the installation starts once (concurrent first callers of
// an installer that runs in the caller wait for it); entries may be used
// from any thread, on the blocking pool.
#pragma once

#include <chrono>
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
  using Outcome = Result<std::shared_ptr<CredentialStore>>;
  // Runs in the first caller; its outcome fills the cell.
  using Installer = std::function<Outcome()>;
  // Starts the installation and hands its outcome, once, to the callback
  // it is given, from any thread, whenever it comes.
  using BackgroundInstaller = std::function<void(std::function<void(Outcome)>)>;
  // How long a request waits for a background installation.
  struct Wait {
    std::chrono::milliseconds first;  // until one request has run out
    std::chrono::milliseconds later;  // each request after that one
    std::string sentence;             // the failure of a request that ran out
  };

  explicit CredentialStoreCell(Installer installer);
  CredentialStoreCell(BackgroundInstaller installer, Wait wait);

  Result<CredentialStoreEntry> create_credential_entry(std::string service, std::string account);

 private:
  struct Fill;

  BackgroundInstaller installer_;
  Wait wait_;
  std::once_flag started_;  // the one start of installer_
  // Shared with the installation, whose outcome may come after the cell went.
  std::shared_ptr<Fill> fill_;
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

// The Secret Service store with its default settings, waited for as long
// as the keyring takes to answer.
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
