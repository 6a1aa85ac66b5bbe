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

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/recording/capture_records.h"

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

// The set of nonces seen in one recording: open addressing over 16-byte
// slots. The probe position comes from a keyed mix of all 12 bytes, so a
// crafted file whose nonces share their leading bytes cannot turn the
// per-event check into a walk over every earlier nonce.
class NonceSet {
 public:
  explicit NonceSet(std::uint64_t seed);
  // True when the nonce was not in the set (it is now).
  bool insert(const Nonce& nonce);
  // Starts loading the slot where `nonce` would be probed first, so that a
  // later insert of it does not wait for memory: a table of a long
  // recording outgrows the core's cache, and every nonce lands somewhere
  // else in it. Only a hint; the set is unchanged.
  void prefetch(const Nonce& nonce) const;
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Nonce nonce;
    std::uint32_t used;
  };
  std::size_t slot_of(const Nonce& nonce) const;
  void grow();

  std::vector<Slot> slots_;  // power-of-two count, at most half in use
  std::size_t size_ = 0;
  std::uint64_t seed_;
};

// A NonceSet seeded from the system random source.
NonceSet new_nonce_set();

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
  RecordingCipher(SecretBytes data_key, std::uint64_t nonce_seed, RandomSource& random)
      : used_nonces_(nonce_seed), data_key_(std::move(data_key)), random_(&random) {}

  friend Result<RecordingCipher> new_recording_cipher(RandomSource& random);
  friend Result<WrappedDek> wrap_recording_key(RecordingCipher& cipher,
                                               std::span<const std::uint8_t> wrapping_key,
                                               const WrapBinding& binding);
  friend Result<RecordingCipher> unwrap_recording_key(std::span<const std::uint8_t> wrapping_key,
                                                      const WrapBinding& expected,
                                                      const WrappedDek& wrapped,
                                                      RandomSource& random);
  friend Result<void> seal_recording_event_into(RecordingCipher& cipher, const RecordHeader& header,
                                                std::span<const std::uint8_t> payload,
                                                EncryptedRecord& record);
  friend Result<void> open_recording_event_into(RecordingCipher& cipher,
                                                const EncryptedRecord& record, SecretBytes& plain);
  friend Result<crypto::AesGcmKey*> recording_event_key(RecordingCipher& cipher);
  friend Result<SealedManifest> wrap_portable_recording_key(const RecordingCipher& cipher,
                                                            const WrapBinding& binding,
                                                            std::string_view passphrase);

  std::optional<std::uint64_t> last_sequence_;
  std::optional<WrapBinding> binding_;
  NonceSet used_nonces_;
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
  // When not 0, associated_ begins with this many bytes of the binding_
  // members' text, which every event of the recording repeats: it is
  // written once and only the rest of each header after it.
  std::size_t associated_binding_bytes_ = 0;
  friend Result<void> encode_associated(RecordingCipher& cipher, const RecordHeader& header,
                                        bool same_binding);
  // Nonces are drawn from the random source in batches: one draw costs a
  // system call for fork detection, more than sealing a 4 KiB event. The
  // batch is not secret (every nonce is written in clear beside its event)
  // and is never handed out twice.
  static constexpr std::size_t kNonceBatch = 128;
  std::array<std::uint8_t, kNonceBatch * sizeof(Nonce)> nonce_batch_{};
  std::size_t nonce_batch_used_ = kNonceBatch;
  friend bool draw_nonce(RecordingCipher& cipher, Nonce& nonce);
  friend void prefetch_next_nonce(const RecordingCipher& cipher);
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

// The same seal into a record the caller keeps from event to event: its
// header strings and its ciphertext buffer keep their storage, so a writer
// pays no allocation per event. `header` may be `record.header` itself. On
// failure `record` holds no plaintext but is otherwise unspecified.
Result<void> seal_recording_event_into(RecordingCipher& cipher, const RecordHeader& header,
                                       std::span<const std::uint8_t> payload,
                                       EncryptedRecord& record);

// The event's payload; the recording state of the cipher is not consulted
// (readers make their own order, scope and nonce checks first).
Result<SecretBytes> open_recording_event(RecordingCipher& cipher, const EncryptedRecord& record);

// The same into a buffer the caller keeps from event to event (resized to
// the payload; SecretBytes wipes its whole allocation when released). On
// failure `plain` is emptied.
Result<void> open_recording_event_into(RecordingCipher& cipher, const EncryptedRecord& record,
                                       SecretBytes& plain);

Result<crypto::AesGcmKey*> recording_event_key(RecordingCipher& cipher);

Result<SealedManifest> wrap_portable_recording_key(const RecordingCipher& cipher,
                                                   const WrapBinding& binding,
                                                   std::string_view passphrase);

Result<void> check_wrap_binding(const WrapBinding& binding);
Result<std::string> encode_wrap_binding(const WrapBinding& binding);
Result<std::string> encode_portable_key_file(const PortableKeyFile& key_file);

}  // namespace tessaline::terminal::capture_crypto
