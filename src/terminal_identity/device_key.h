// The device signing key: one Ed25519 key pair per API origin, signed-in
// account and workspace, kept in the operating system's credential store as
// the raw bytes of its 83-byte PKCS#8 (version 2) document and created on
// first use when the caller allows it.
//
// Thread-safety: DeviceKey is an immutable value, safe to share for reading.
// load_device_key blocks on the credential store: called on a thread of a
// runtime pool, it runs the read on the keyring pool (which carries these
// reads and nothing else, never the network) and waits for it there, and it
// is checked to take its lock nowhere else but on a thread that serves no
// other callers. It serialises every call in the process under one
// DeviceKeyLock, so two first uses cannot create two keys; the store bounds
// each read and fails the queued ones at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_entry.h"

namespace tessaline::terminal_identity {

inline constexpr std::string_view kDeviceKeyServiceSuffix = ".terminal-device.v1";
inline constexpr std::string_view kDeviceKeyUnavailable =
    "Device key is locked or unavailable. Unlock the OS credential store and retry.";
inline constexpr std::size_t kDeviceKeyDocumentBytes = 83;

// An Ed25519 key pair: the private seed (wiped when released) and the
// public key derived from it.
class DeviceKey {
 public:
  // Derives the public key; fails only when OpenSSL does.
  static Result<DeviceKey> from_seed(std::span<const std::uint8_t, 32> seed);

  const crypto::Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  // The public key in base64url without padding (43 characters).
  std::string public_key_text() const;
  // The signature over exactly `message`, in base64url without padding (86
  // characters).
  Result<std::string> sign_text(std::span<const std::uint8_t> message) const;
  Result<std::string> sign_text(std::string_view message) const;

  // The PKCS#8 version 2 document: seed and public key in their fixed DER
  // frame.
  SecretBytes document() const;

 private:
  DeviceKey() = default;
  SecretBytes seed_;  // 32 bytes
  crypto::Ed25519PublicKey public_key_{};
};

// Reads the 83-byte version 2 document; refuses any other layout (a version
// 1 document has no public key) and a public key that is not the seed's.
Result<DeviceKey> parse_device_key_document(std::span<const std::uint8_t> document);

// The process-wide lock of every key load; a load that fails while holding
// it marks it broken, and every later load then fails.
using DeviceKeyLock = PoisonableMutex<std::monostate>;
DeviceKeyLock& device_key_lock();

struct DeviceKeyStore {
  platform::CredentialStoreCell& credentials;  // opens entries {service, account}
  DeviceKeyLock& lock;
  RandomSource& random;
};

// The stored key of {service, account}, or a new one stored and read back
// when the store has no such entry and `create_if_missing` is set. Every
// failure is kDeviceKeyUnavailable; a stored document that does not parse
// is never replaced.
Result<DeviceKey> load_device_key(const DeviceKeyStore& store, const std::string& service,
                                  const std::string& account, bool create_if_missing);

}  // namespace tessaline::terminal_identity
