#include "platform/credential_entry.h"

#include "platform/credential_store_secret.h"

namespace tessaline::platform {

Result<CredentialStoreEntry> CredentialStoreCell::create_credential_entry(std::string service,
                                                                          std::string account) {
  std::call_once(once_, [this] { outcome_ = installer_(); });
  if (!outcome_) return fail(outcome_.error());
  return CredentialStoreEntry(*outcome_, {std::move(service), std::move(account)});
}

Result<std::optional<SecretBytes>> CellCredentialStore::read(const CredentialEntry& entry) {
  return TRY(cell_.create_credential_entry(entry.service, entry.account)).read();
}

Result<void> CellCredentialStore::write(const CredentialEntry& entry, const SecretBytes& secret) {
  return TRY(cell_.create_credential_entry(entry.service, entry.account)).write(secret);
}

Result<bool> CellCredentialStore::remove(const CredentialEntry& entry) {
  return TRY(cell_.create_credential_entry(entry.service, entry.account)).remove();
}

Result<CredentialStoreEntry> open_credential_entry(CredentialStoreCell& store,
                                                   std::string_view service,
                                                   std::string_view account) {
  auto entry = store.create_credential_entry(std::string(service), std::string(account));
  if (!entry) return fail(std::string(kCredentialStoreUnavailable));
  return std::move(*entry);
}

Result<std::shared_ptr<CredentialStore>> install_default_credential_store() {
  auto store = TRY(SecretServiceCredentialStore::open());
  return std::shared_ptr<CredentialStore>(std::move(store));
}

CredentialStoreCell& default_credential_store_cell() {
  // The one process-wide cell: the installation outcome must be shared by
  // every caller for the life of the process.
  static CredentialStoreCell cell(install_default_credential_store);
  return cell;
}

Result<CredentialStoreEntry> create_credential_entry(std::string service, std::string account) {
  return default_credential_store_cell().create_credential_entry(std::move(service),
                                                                 std::move(account));
}

CredentialStore& default_credential_store() {
  // Lives as long as the cell it reads, the whole process.
  static CellCredentialStore store(default_credential_store_cell());
  return store;
}

}  // namespace tessaline::platform
