// Reads an item's secret straight from the Secret Service over the session
// bus. libsecret 0.20's lookup keeps the reply of every GetSecrets call it
// makes (about a kilobyte each, for the process's life), and some callers
// read the same entry on every request (a view's attach checks its device
// key), so the credential store reads through this instead and leaves to
// libsecret only what needs its prompts and its fallbacks.
//
// A read is one SearchItems and one GetSecrets call. The secret travels
// encrypted under a transfer session of the reader's own, negotiated as
// libsecret does: Diffie-Hellman over the 1024-bit IKE group 2, HKDF-SHA256
// of the shared value into an AES-128 key, each secret in CBC with PKCS#7
// padding under an IV of the service's choosing. The session opens on the
// first read and is opened again after a read fails (a restarted service
// forgets its sessions); the service ends it when the bus connection goes.
//
// Thread-safe: any number of reads may run at once; `session_lock_` guards
// only which session is current (taken for a pointer copy, never across a
// bus call but the one that opens a session). Every call blocks on the bus
// and belongs on the blocking pool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/secret.h"

// GIO's connection type, declared as GIO declares it, so that callers of the
// store need not see GLib's headers.
typedef struct _GDBusConnection GDBusConnection;

namespace tessaline::platform {

class SecretServiceReader {
 public:
  using Attribute = std::pair<std::string_view, std::string_view>;

  SecretServiceReader() = default;
  SecretServiceReader(const SecretServiceReader&) = delete;
  SecretServiceReader& operator=(const SecretServiceReader&) = delete;
  ~SecretServiceReader();

  // The secret of the first unlocked item whose attributes include all of
  // `attributes`; nothing when no unlocked item has them (there may be a
  // locked one: unlocking needs a prompt, which this reader never shows).
  [[nodiscard]] Result<std::optional<SecretBytes>> read_unlocked(
      std::span<const Attribute> attributes);

 private:
  struct Session;
  // The current session, opened over `bus` when there is none.
  [[nodiscard]] Result<std::shared_ptr<const Session>> session(GDBusConnection* bus);
  void forget(const std::shared_ptr<const Session>& failed);

  std::mutex session_lock_;
  std::shared_ptr<const Session> session_;  // guarded by session_lock_; null until opened
};

}  // namespace tessaline::platform
