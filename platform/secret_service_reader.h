// Reads an item's secret straight from the Secret Service over the session
// bus. libsecret 0.20's lookup keeps the reply of every GetSecrets call it
// makes (about a kilobyte each, for the process's life), and some callers
// read the same entry on every request (a view's attach checks its device
// key), so the credential store reads through this instead and leaves to
// libsecret only what needs its prompts and its fallbacks.
//
// A read is one OpenSession, one SearchItems and one GetSecrets call. The
// secret travels encrypted under a transfer session of the read's own,
// negotiated as libsecret does: Diffie-Hellman over the 1024-bit IKE group
// 2, HKDF-SHA256 of the shared value into an AES-128 key, each secret in CBC
// with PKCS#7 padding under an IV of the service's choosing. The session is
// closed at the service and its key wiped when the read ends, so nothing
// that opens a secret outlives the read (the reply's IV and ciphertext stay
// in memory GDBus freed, useless without it). A service that restarted
// between a session's opening and its use no longer knows it: the read
// opens a new one and tries once more.
//
// Every call waits at most kSecretServiceCallBound: a healthy service
// answers in milliseconds, and a stopped one must not hold the callers (a
// view's attach) for GDBus's default of 25 seconds. A read that ran out of
// time fails with Error::Kind::timed_out.
//
// Thread-safe and stateless: any number of reads may run at once. Every call
// blocks on the bus and belongs on a pool whose callers all wait for the
// keyring.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/secret.h"

namespace tessaline::platform {

inline constexpr std::chrono::milliseconds kSecretServiceCallBound{3'000};

class SecretServiceReader {
 public:
  using Attribute = std::pair<std::string_view, std::string_view>;

  SecretServiceReader() = default;
  SecretServiceReader(const SecretServiceReader&) = delete;
  SecretServiceReader& operator=(const SecretServiceReader&) = delete;

  // The secret of the first unlocked item whose attributes include all of
  // `attributes`; nothing when no unlocked item has them (there may be a
  // locked one: unlocking needs a prompt, which this reader never shows).
  [[nodiscard]] Result<std::optional<SecretBytes>> read_unlocked(
      std::span<const Attribute> attributes);
};

}  // namespace tessaline::platform
