#include "src/terminal_identity/device_key.h"

#include <algorithm>
#include <array>

#include "common/base64.h"
#include "common/thread_check.h"
#include "platform/shell/runtime.h"

namespace tessaline::terminal_identity {
namespace {

// SEQUENCE { INTEGER 1, AlgorithmIdentifier { 1.3.101.112 }, OCTET STRING {
// OCTET STRING seed } ... }
constexpr std::array<std::uint8_t, 16> kDocumentHead{
    0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// [1] BIT STRING with no unused bits: the public key.
constexpr std::array<std::uint8_t, 3> kPublicKeyHead{0x81, 0x21, 0x00};
constexpr std::size_t kSeedAt = kDocumentHead.size();
constexpr std::size_t kPublicHeadAt = kSeedAt + 32;
constexpr std::size_t kPublicAt = kPublicHeadAt + kPublicKeyHead.size();
static_assert(kPublicAt + 32 == kDeviceKeyDocumentBytes);

std::span<const std::uint8_t, 32> seed_view(const SecretBytes& seed) {
  return std::span<const std::uint8_t, 32>(seed.data(), 32);
}

Result<DeviceKey> create_and_store(const platform::CredentialStoreEntry& entry,
                                   RandomSource& random) {
  SecretBytes seed(32);
  TRY(random.fill(seed));
  const DeviceKey fresh = TRY(DeviceKey::from_seed(seed_view(seed)));
  const SecretBytes written = fresh.document();
  TRY(entry.write(written));
  auto read_back = TRY(entry.read());
  if (!read_back || !std::ranges::equal(*read_back, written)) return fail("read-back differs");
  return parse_device_key_document(*read_back);
}

}  // namespace

Result<DeviceKey> DeviceKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  DeviceKey key;
  key.public_key_ = TRY(crypto::ed25519_public_key(seed));
  key.seed_.assign(seed.begin(), seed.end());
  return key;
}

std::string DeviceKey::public_key_text() const {
  return base64url_encode(public_key_);
}

Result<std::string> DeviceKey::sign_text(std::span<const std::uint8_t> message) const {
  const auto signature = TRY(crypto::ed25519_sign(seed_view(seed_), message));
  return base64url_encode(signature);
}

Result<std::string> DeviceKey::sign_text(std::string_view message) const {
  return sign_text(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

SecretBytes DeviceKey::document() const {
  SecretBytes out;
  out.reserve(kDeviceKeyDocumentBytes);
  out.insert(out.end(), kDocumentHead.begin(), kDocumentHead.end());
  out.insert(out.end(), seed_.begin(), seed_.end());
  out.insert(out.end(), kPublicKeyHead.begin(), kPublicKeyHead.end());
  out.insert(out.end(), public_key_.begin(), public_key_.end());
  return out;
}

Result<DeviceKey> parse_device_key_document(std::span<const std::uint8_t> document) {
  if (document.size() != kDeviceKeyDocumentBytes ||
      !std::ranges::equal(document.first(kDocumentHead.size()), kDocumentHead) ||
      !std::ranges::equal(document.subspan(kPublicHeadAt, kPublicKeyHead.size()), kPublicKeyHead))
    return fail("not a version 2 Ed25519 private-key document");
  DeviceKey key = TRY(DeviceKey::from_seed(document.subspan<kSeedAt, 32>()));
  if (!std::ranges::equal(document.subspan<kPublicAt, 32>(), key.public_key()))
    return fail("the public key does not belong to the seed");
  return key;
}

DeviceKeyLock& device_key_lock() {
  // Process-wide by design: every load of every key in this process waits
  // for the one before it.
  static DeviceKeyLock lock;
  return lock;
}

namespace {

// The read under the process's key lock, on the thread it was handed to.
Result<DeviceKey> load_under_lock(const DeviceKeyStore& store, const std::string& service,
                                  const std::string& account, bool create_if_missing) {
  thread_check::check_may_read_keyring();
  auto held = store.lock.lock();
  if (!held) return fail(std::string(kDeviceKeyUnavailable));
  auto loaded = [&]() -> Result<DeviceKey> {
    const auto entry = TRY(store.credentials.create_credential_entry(service, account));
    auto stored = TRY(entry.read());
    if (stored) return parse_device_key_document(*stored);  // wiped on release
    if (!create_if_missing) return fail("no device key");
    return create_and_store(entry, store.random);
  }();
  if (!loaded) return fail(std::string(kDeviceKeyUnavailable));
  return loaded;
}

}  // namespace

Result<DeviceKey> load_device_key(const DeviceKeyStore& store, const std::string& service,
                                  const std::string& account, bool create_if_missing) {
  // The read alone goes to the keyring pool; the caller's thread waits for
  // it, so what the caller asks the network for stays off that pool.
  Result<DeviceKey> loaded = fail(std::string(kDeviceKeyUnavailable));
  shell::run_keyring_read(
      [&] { loaded = load_under_lock(store, service, account, create_if_missing); });
  return loaded;
}

}  // namespace tessaline::terminal_identity
