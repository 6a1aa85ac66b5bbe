#include "platform/credential_entry.h"

#include <condition_variable>
#include <optional>

#include "platform/credential_store_secret.h"

namespace tessaline::platform {

struct CredentialStoreCell::Fill {
  std::mutex lock;
  std::condition_variable filled;
  std::optional<Outcome> outcome;  // guarded by lock: set once, by the installation
  bool waited_out = false;         // guarded by lock: a request's wait ran out
};

CredentialStoreCell::CredentialStoreCell(Installer installer)
    : CredentialStoreCell(
          [installer = std::move(installer)](std::function<void(Outcome)> done) {
            done(installer());
          },
          // Filled before the first caller looks: nobody waits.
          Wait{std::chrono::milliseconds(0), std::chrono::milliseconds(0), "not installed"}) {}

CredentialStoreCell::CredentialStoreCell(BackgroundInstaller installer, Wait wait)
    : installer_(std::move(installer)), wait_(std::move(wait)), fill_(std::make_shared<Fill>()) {}

Result<CredentialStoreEntry> CredentialStoreCell::create_credential_entry(std::string service,
                                                                          std::string account) {
  std::call_once(started_, [this] {
    installer_([fill = fill_](Outcome outcome) {
      const std::lock_guard guard(fill->lock);
      if (fill->outcome) return;
      fill->outcome.emplace(std::move(outcome));
      fill->filled.notify_all();
    });
  });
  std::shared_ptr<CredentialStore> store;
  {
    std::unique_lock guard(fill_->lock);
    if (!fill_->outcome) {
      const auto bound = fill_->waited_out ? wait_.later : wait_.first;
      fill_->filled.wait_for(guard, bound, [&] { return fill_->outcome.has_value(); });
      if (!fill_->outcome) {
        fill_->waited_out = true;
        return fail(wait_.sentence, Error::Kind::timed_out);
      }
    }
    if (!*fill_->outcome) return fail(fill_->outcome->error());
    store = **fill_->outcome;
  }
  return CredentialStoreEntry(std::move(store), {std::move(service), std::move(account)});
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
  // every caller for the life of the process. A keyring that does not
  // answer at first use holds each request no longer than any other call
  // to it, and answers them as a keyring taken for one that does not
  // answer does; its opening goes on and fills the cell when it answers.
  static CredentialStoreCell cell(
      [](std::function<void(CredentialStoreCell::Outcome)> done) {
        SecretServiceCredentialStore::open_in_background(
            [done = std::move(done)](Result<std::unique_ptr<SecretServiceCredentialStore>> opened) {
              if (!opened) return done(fail(std::move(opened.error())));
              done(std::shared_ptr<CredentialStore>(std::move(*opened)));
            });
      },
      CredentialStoreCell::Wait{kSecretServiceBound, kSecretServiceRecheck,
                                std::string(kKeyringOpeningDidNotAnswer)});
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
