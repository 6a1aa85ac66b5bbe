// The Secret Service (libsecret) backend of the credential store: each
// entry is one item of the default collection with the attributes
// {service, account}; its secret is stored as a binary value of content type
// application/octet-stream, so the bytes come back exactly (0x00 included).
// A read that finds nothing while the default collection stays locked (its
// unlock prompt could not be shown) fails instead of answering "absent". A
// keyring with no default collection has one made when the store opens (as
// libsecret's first store would, with a prompt); when none can be made the
// open fails, since every read would answer "absent" and every write fail.
// The opening runs on the reader's reply thread, so that whoever waits for
// it can stop waiting while it goes on.
//
// A read of an unlocked item goes straight over the bus (see
// secret_service_reader.h for why); every other call is libsecret's. Each
// read, write and removal is bounded as a whole by kSecretServiceBound (a
// write into a locked collection excepted: its unlock prompt waits for the
// person); one the keyring did not answer in time fails with
// Error::Kind::timed_out and its kKeyring…DidNotAnswer sentence, and until
// the keyring answers again every later call fails so too, at once (see
// SecretServiceReader::answering). libsecret's own calls wait GDBus's 25
// seconds each, and it makes some (CreateItem, Delete) on the bare
// connection rather than through its service proxy, so no proxy timeout
// reaches them: a cancellable cancelled at the deadline bounds them.
//
// Thread-safe: libsecret's synchronous calls and the reader may be used from
// any thread; each call is a D-Bus round trip or two and belongs on a
// thread that may block: a device key's on the keyring pool, which carries
// the keyring's calls and nothing else (never the network), the others on
// the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/secret_service_reader.h"

namespace tessaline::platform {

inline constexpr std::string_view kNoDefaultCollection =
    "OS credential store connection failed: the keyring has no default collection, and none could "
    "be made.";

inline constexpr std::string_view kKeyringDidNotAnswer =
    "OS credential store read failed: the keyring did not answer in time.";
inline constexpr std::string_view kKeyringWriteDidNotAnswer =
    "OS credential store write failed: the keyring did not answer in time.";
inline constexpr std::string_view kKeyringRemovalDidNotAnswer =
    "OS credential store delete failed: the keyring did not answer in time.";
inline constexpr std::string_view kKeyringOpeningDidNotAnswer =
    "OS credential store connection failed: the keyring did not answer in time.";

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Connects to the session's Secret Service and makes sure it has a
  // default collection; fails when none answers or none can be made.
  // Waits as long as the keyring takes; never call it on the reply thread.
  static Result<std::unique_ptr<SecretServiceCredentialStore>> open();
  // The same without waiting: `done` takes the outcome on the reply
  // thread, whenever the keyring has answered.
  static void open_in_background(
      std::function<void(Result<std::unique_ptr<SecretServiceCredentialStore>>)> done);

  Result<std::optional<SecretBytes>> read(const CredentialEntry& entry) override;
  Result<void> write(const CredentialEntry& entry, const SecretBytes& secret) override;
  Result<bool> remove(const CredentialEntry& entry) override;

 private:
  SecretServiceCredentialStore() = default;

  SecretServiceReader reader_;
};

}  // namespace tessaline::platform
