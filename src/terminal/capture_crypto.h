// Recording cryptography: each recording has its own random 32-byte data
// key; every event is sealed under it with AES-256-GCM, a fresh random nonce
// and the event header's text as associated data; the data key travels in
// the file wrapped under the workspace wrapping key with the binding's text
// as associated data, and an export wraps it once more under a key derived
// from a passphrase.
//
// A RecordingCipher also keeps a sealed stream sound: consecutive event
// indexes, sequences that never go back, one binding, nothing after the end,
// size and count limits and nonces that never repeat.
//
// Thread-safety: a RecordingCipher has no lock; its owner (the capturing
// session, or one reader) uses it from one thread at a time. Opening an
// event leaves the recording state unchanged but uses the cipher's prepared
// key context, so it too needs the cipher to itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/capture_records.h"

namespace tessaline::terminal::capture_crypto {

using capture_records::EncryptedRecord;
using capture_records::Nonce;
using capture_records::PortableKeyFile;
using capture_records::RecordHeader;
using capture_records::SealedManifest;
using capture_records::WrapBinding;
using capture_records::WrappedDek;

inline constexpr std::size_t kMaxEventPayload = 8'388'608;
inline constexpr std::size_t kMaxEventCiphertext = kMaxEventPayload + crypto::kAesGcmTagBytes;
inline constexpr std::size_t kMaxNonces = 1'000'000;
inline constexpr std::size_t kWrappedKeyBytes = 48;
inline constexpr std::uint32_t kPortableIterations = 600'000;
inline constexpr std::string_view kPortableKdf = "PBKDF2-SHA256";
inline constexpr std::string_view kPortableCipher = "AES-256-GCM";

struct NonceHash {
  // Nonces are uniformly random, so their first bytes are already a hash.
  std::size_t operator()(const Nonce& nonce) const noexcept;
};

class RecordingCipher {
 public:
  RecordingCipher(RecordingCipher&&) noexcept = default;
  RecordingCipher& operator=(RecordingCipher&&) noexcept = default;
  RecordingCipher(const RecordingCipher&) = delete;
  RecordingCipher& operator=(const RecordingCipher&) = delete;

  const std::optional<WrapBinding>& binding() const { return binding_; }
  std::optional<std::uint64_t> last_sequence() const { return last_sequence_; }
  std::uint64_t next_event_index() const { return next_event_index_; }
  std::size_t used_nonce_count() const { return used_nonces_.size(); }
  bool writable() const { return writable_; }
  bool wrapped() const { return wrapped_; }
  bool ended() const { return ended_; }

 private:
  RecordingCipher(SecretBytes data_key, RandomSource& random)
      : data_key_(std::move(data_key)), random_(&random) {}

  friend Result<RecordingCipher> new_recording_cipher(RandomSource& random);
  friend Result<WrappedDek> wrap_recording_key(RecordingCipher& cipher,
                                               std::span<const std::uint8_t> wrapping_key,
                                               const WrapBinding& binding);
  friend Result<RecordingCipher> unwrap_recording_key(std::span<const std::uint8_t> wrapping_key,
                                                      const WrapBinding& expected,
                                                      const WrappedDek& wrapped,
                                                      RandomSource& random);
  friend Result<EncryptedRecord> seal_recording_event(RecordingCipher& cipher, RecordHeader header,
                                                      std::span<const std::uint8_t> payload);
  friend Result<SecretBytes> open_recording_event(RecordingCipher& cipher,
                                                  const EncryptedRecord& record);
  friend Result<crypto::AesGcmKey*> recording_event_key(RecordingCipher& cipher);
  friend Result<SealedManifest> wrap_portable_recording_key(const RecordingCipher& cipher,
                                                            const WrapBinding& binding,
                                                            std::string_view passphrase);

  std::optional<std::uint64_t> last_sequence_;
  std::optional<WrapBinding> binding_;
  std::unordered_set<Nonce, NonceHash> used_nonces_;
  SecretBytes data_key_;  // 32 bytes; wiped by its allocator on release
  // The key schedule of data_key_, made on first use and kept, so that a
  // seal costs the cipher and not a key expansion.
  std::optional<crypto::AesGcmKey> event_key_;
  RandomSource* random_;  // not owned; outlives the cipher
  std::uint64_t next_event_index_ = 1;
  bool writable_ = false;
  bool wrapped_ = false;
  bool ended_ = false;
  // Reused associated-data buffer: the header text of the last event.
  std::string associated_;
};

Result<RecordingCipher> new_recording_cipher(RandomSource& random = system_random());

Result<WrappedDek> wrap_recording_key(RecordingCipher& cipher,
                                      std::span<const std::uint8_t> wrapping_key,
                                      const WrapBinding& binding);

// A read-only cipher for the events of a recording whose key frame this is.
Result<RecordingCipher> unwrap_recording_key(std::span<const std::uint8_t> wrapping_key,
                                             const WrapBinding& expected, const WrappedDek& wrapped,
                                             RandomSource& random = system_random());

Result<EncryptedRecord> seal_recording_event(RecordingCipher& cipher, RecordHeader header,
                                             std::span<const std::uint8_t> payload);

// The event's payload; the recording state of the cipher is not consulted
// (readers make their own order, scope and nonce checks first).
Result<SecretBytes> open_recording_event(RecordingCipher& cipher, const EncryptedRecord& record);

Result<crypto::AesGcmKey*> recording_event_key(RecordingCipher& cipher);

Result<SealedManifest> wrap_portable_recording_key(const RecordingCipher& cipher,
                                                   const WrapBinding& binding,
                                                   std::string_view passphrase);

Result<void> check_wrap_binding(const WrapBinding& binding);
Result<std::string> encode_wrap_binding(const WrapBinding& binding);
Result<std::string> encode_portable_key_file(const PortableKeyFile& key_file);

}  // namespace tessaline::terminal::capture_crypto
