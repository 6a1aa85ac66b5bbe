/*
 * Seals and opens recording events with AES-GCM under a data key for each recording, and wraps
 * that key for storage. A new cipher seals events in order; the first success fixes its binding,
 * which wrapping the key then requires. A reopened cipher gets its key by unwrapping and only
 * opens events. Both directions use the header's encoded text as associated data, so an event does
 * not authenticate under a changed header. The cipher carries changing state, including a reused
 * text buffer, from call to call.
 */
#include "src/terminal/recording/capture_crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/uuid.h"

namespace tessaline::terminal::capture_crypto {

namespace {

using capture_records::RecordKind;

// A view of the same memory, so the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both ends are included, and the length counts bytes.
bool length_within(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// Wipes a buffer over its whole capacity, not only its used length.
template <class Bytes>
void wipe_capacity(Bytes& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// The 32-byte data key sealed under `key`: 48 bytes of ciphertext and tag.
std::optional<std::vector<std::uint8_t>> seal_data_key(crypto::AesGcmKey& key, const Nonce& nonce,
                                                       std::string_view associated,
                                                       const SecretBytes& data_key) {
  std::vector<std::uint8_t> sealed(data_key.begin(), data_key.end());
  sealed.resize(kWrappedKeyBytes);
  if (!key.seal_in_place(nonce, text_bytes(associated),
                         std::span<std::uint8_t>(sealed.data(), crypto::kAesGcmKeyBytes),
                         std::span<std::uint8_t, crypto::kAesGcmTagBytes>(
                             sealed.data() + crypto::kAesGcmKeyBytes, crypto::kAesGcmTagBytes))) {
    wipe_capacity(sealed);
    return std::nullopt;
  }
  return sealed;
}

}  // namespace

// The table starts with 64 slots and must keep a power of two as its size, since slots are chosen
// with a bit mask. Setting the lowest seed bit keeps the seed from being zero.
NonceSet::NonceSet(std::uint64_t seed) : slots_(64), seed_(seed | 1) {}

std::size_t NonceSet::slot_of(const Nonce& nonce) const {
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  // The 12 nonce bytes are split into 8 and 4; memcpy avoids any demand on the alignment of the
  // nonce.
  std::memcpy(&low, nonce.data(), sizeof low);
  std::memcpy(&high, nonce.data() + sizeof low, sizeof high);
  // A multiply-xorshift mix (the murmur finaliser) of both halves under the
  // seed: every nonce byte moves the slot.
  std::uint64_t mixed = (low ^ seed_) * 0x9e3779b97f4a7c15ULL;
  mixed ^= (std::uint64_t{high} + (seed_ >> 17)) * 0xc2b2ae3d27d4eb4fULL;
  mixed ^= mixed >> 33;
  mixed *= 0xff51afd7ed558ccdULL;
  mixed ^= mixed >> 33;
  // Masking with the size minus one equals a remainder only because the size is a power of two.
  return static_cast<std::size_t>(mixed) & (slots_.size() - 1);
}

// Returns false when the nonce is already present. Lookup walks on from the nonce's slot until it
// meets the nonce or a free slot, wrapping at the end of the table.
bool NonceSet::insert(const Nonce& nonce) {
  // At most half the slots are ever filled, so the probe below must reach a free one. With 64
  // slots the 32nd nonce still fits; the next insert doubles the table to 128 first.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t index = slot_of(nonce);; index = (index + 1) & mask) {
    Slot& slot = slots_[index];
    if (!slot.used) {
      slot.nonce = nonce;
      slot.used = 1;
      ++size_;
      return true;
    }
    if (slot.nonce == nonce) return false;
  }
}

void NonceSet::prefetch(const Nonce& nonce) const {
  __builtin_prefetch(&slots_[slot_of(nonce)]);
}

void NonceSet::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  // After the swap slots_ is the larger, empty table, so slot_of below already computes positions
  // for the new size.
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    // Positions depend on the table size, so each nonce is placed anew; copying slots by index
    // would make later lookups miss them. No equality test is needed because the old table held no
    // duplicates.
    std::size_t index = slot_of(slot.nonce);
    while (slots_[index].used) index = (index + 1) & mask;
    slots_[index] = slot;
  }
}

NonceSet new_nonce_set() {
  std::uint64_t seed = 0;
  // Without the system source the set still works; only its protection
  // against crafted collisions is weaker.
  (void)crypto::random_bytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  return NonceSet(seed);
}

// Version 1 is the only one accepted. Texts must not be empty, and both ids must be UUIDs.
Result<void> check_wrap_binding(const WrapBinding& binding) {
  if (binding.version != 1 || !length_within(binding.origin, 1, 512) ||
      !length_within(binding.owner_id, 1, 128) || !length_within(binding.tenant_id, 1, 128) ||
      !length_within(binding.workspace_id, 1, 128) || !uuid::is_uuid(binding.session_id) ||
      !uuid::is_uuid(binding.recording_id))
    return fail("Invalid recording key binding.");
  return {};
}

// This text is the associated data of the wrapped key, so wrapping and unwrapping must produce it
// identically.
Result<std::string> encode_wrap_binding(const WrapBinding& binding) {
  std::string out;
  out.reserve(128);
  if (!capture_records::serialize_wrap_binding(out, binding))
    return fail("Invalid recording key binding.");
  return out;
}

Result<std::string> encode_portable_key_file(const PortableKeyFile& key_file) {
  std::string out;
  out.reserve(128);
  if (!capture_records::serialize_portable_key_file(out, key_file))
    return fail("Portable recording key format invalid.");
  return out;
}

bool draw_nonce(RecordingCipher& cipher, Nonce& nonce) {
  // Random bytes are fetched for a whole batch of nonces at a time. If that fails the counter
  // stays at the end, so the next call tries the fill again and no old nonce is handed out twice.
  if (cipher.nonce_batch_used_ == RecordingCipher::kNonceBatch) {
    if (!cipher.random_->fill(cipher.nonce_batch_)) return false;
    cipher.nonce_batch_used_ = 0;
  }
  std::memcpy(nonce.data(), cipher.nonce_batch_.data() + cipher.nonce_batch_used_ * nonce.size(),
              nonce.size());
  cipher.nonce_batch_used_ += 1;
  return true;
}

// The nonce the next seal draws first, when the batch still holds it.
void prefetch_next_nonce(const RecordingCipher& cipher) {
  // At the end of a batch the next nonce is not known yet, so there is nothing to load. This only
  // reads ahead: the nonce is not consumed.
  if (cipher.nonce_batch_used_ == RecordingCipher::kNonceBatch) return;
  Nonce next{};
  std::memcpy(next.data(), cipher.nonce_batch_.data() + cipher.nonce_batch_used_ * next.size(),
              next.size());
  cipher.used_nonces_.prefetch(next);
}

namespace {

// Whether the header repeats the cipher's binding, which passed the header
// rules when it was taken (from the first sealed event, or as the reopened
// recording's checked binding).
bool has_cipher_binding(const RecordingCipher& cipher, const RecordHeader& header) {
  // False while the cipher has no binding, as before the first sealed event.
  return cipher.binding() && capture_records::header_has_binding(header, *cipher.binding());
}

// The header's rules; only the members beyond the binding when it is the
// cipher's own.
Result<void> check_header(bool same_binding, const RecordHeader& header,
                          std::optional<std::size_t> payload_length) {
  return same_binding ? capture_records::validate_record_header_rest(header, payload_length)
                      : capture_records::validate_record_header(header, payload_length);
}

}  // namespace

// The header's text into cipher.associated_, as encode_record_header
// writes it. `same_binding` is has_cipher_binding(cipher, header).
Result<void> encode_associated(RecordingCipher& cipher, const RecordHeader& header,
                               bool same_binding) {
  // The binding part of the text is the same for a recording's events, so it is kept and only the
  // rest is rewritten. On a new cipher the first event writes everything, the second writes it
  // again and notes the length of the binding part, and the third cuts the text back to that
  // length.
  if (same_binding && cipher.associated_binding_bytes_ != 0) {
    cipher.associated_.resize(cipher.associated_binding_bytes_);
  } else {
    cipher.associated_.clear();
    // The noted length is cleared along with the text; otherwise a header with another binding
    // would leave a length that belongs to text no longer in the buffer.
    cipher.associated_binding_bytes_ = 0;
    if (!capture_records::serialize_record_header_binding(cipher.associated_, header))
      return fail("Invalid recording header.");
    if (same_binding) cipher.associated_binding_bytes_ = cipher.associated_.size();
  }
  if (!capture_records::serialize_record_header_rest(cipher.associated_, header))
    return fail("Invalid recording header.");
  return {};
}

Result<RecordingCipher> new_recording_cipher(RandomSource& random) {
  // One draw gives the data key and the nonce set's seed behind it.
  SecretBytes data_key(crypto::kAesGcmKeyBytes + sizeof(std::uint64_t));
  if (!random.fill(data_key)) return fail("Recording key unavailable.");
  std::uint64_t seed = 0;
  std::memcpy(&seed, data_key.data() + crypto::kAesGcmKeyBytes, sizeof seed);
  // The seed's bytes are wiped before the key is cut to its 32 bytes, while they are still inside
  // the buffer's length.
  OPENSSL_cleanse(data_key.data() + crypto::kAesGcmKeyBytes, sizeof seed);
  data_key.resize(crypto::kAesGcmKeyBytes);
  RecordingCipher cipher(std::move(data_key), seed, random);
  // Set here alone; a cipher from unwrap_recording_key does not get it and is refused by the
  // sealing and wrapping functions.
  cipher.writable_ = true;
  return cipher;
}

// Builds the AES key on first use and keeps it for later events. The pointer leads into the
// cipher, so it must not be kept after the cipher is moved or destroyed.
Result<crypto::AesGcmKey*> recording_event_key(RecordingCipher& cipher) {
  if (!cipher.event_key_) {
    auto key = crypto::AesGcmKey::make(cipher.data_key_);
    if (!key) return fail("Recording key unavailable.");
    cipher.event_key_.emplace(std::move(*key));
  }
  return &*cipher.event_key_;
}

// Checks everything about the event first, then draws a nonce, encrypts, and only then advances
// the cipher's state. After a failure the same event index is still expected next, but the
// record's buffer may already be overwritten, so the record must not be used.
Result<void> seal_recording_event_into(RecordingCipher& cipher, const RecordHeader& header,
                                       std::span<const std::uint8_t> payload,
                                       EncryptedRecord& record) {
  // Nothing may follow the end event, and a reopened cipher lands here too, with the same message.
  if (!cipher.writable_ || cipher.ended_)
    return fail("Recording reopen is read-only until nonce recovery.");
  if (payload.size() > kMaxEventPayload) return fail("Recording event exceeds limit.");
  if (cipher.used_nonces_.size() >= kMaxNonces) return fail("Recording event quota reached.");
  const bool same_binding = has_cipher_binding(cipher, header);
  TRY(check_header(same_binding, header, payload.size()));
  // Event indices must follow without a gap, while sequences may repeat but not fall: after index
  // 7 with sequence 20, index 8 with sequence 20 is accepted and with 19 is refused.
  if (header.event_index != cipher.next_event_index_ ||
      (cipher.last_sequence_ && header.sequence < *cipher.last_sequence_))
    return fail("Recording event order mismatch.");
  // The first event may bring any valid binding; from then on it must be the same one.
  if (cipher.binding_ && !same_binding) return fail("Recording scope mismatch.");

  Nonce nonce{};
  bool drawn = false;
  // A nonce used twice under one key breaks AES-GCM, so a repeated draw is discarded, with four
  // tries in all. An accepted nonce stays in the set even if the encryption later fails, so it is
  // never used again.
  for (int attempt = 0; attempt < 4 && !drawn; ++attempt) {
    if (!draw_nonce(cipher, nonce)) return fail("Recording nonce unavailable.");
    drawn = cipher.used_nonces_.insert(nonce);
  }
  if (!drawn) return fail("Recording nonce unavailable.");
  // The next event's slot loads while this one is encrypted.
  prefetch_next_nonce(cipher);

  crypto::AesGcmKey* key = TRY(recording_event_key(cipher));
  TRY(encode_associated(cipher, header, same_binding));
  // The payload is encrypted straight into the record's buffer, the tag
  // behind it: the caller's plaintext is never copied, and a buffer kept
  // from the last event is neither reallocated nor cleared first.
  std::vector<std::uint8_t>& sealed = record.ciphertext_and_tag;
  sealed.resize(payload.size() + crypto::kAesGcmTagBytes);
  const std::span<std::uint8_t> text(sealed.data(), payload.size());
  const std::span<std::uint8_t, crypto::kAesGcmTagBytes> tag(sealed.data() + payload.size(),
                                                             crypto::kAesGcmTagBytes);
  if (!key->seal_into(nonce, text_bytes(cipher.associated_), payload, text, tag))
    return fail("Recording encryption failed.");
  // Tested before the increment, which would otherwise wrap to zero and let indices start over.
  if (cipher.next_event_index_ == UINT64_MAX) return fail("Recording event quota reached.");
  cipher.next_event_index_ += 1;
  cipher.last_sequence_ = header.sequence;
  cipher.ended_ = header.kind == RecordKind::end;
  // Taken only after a successful seal, so a failed first event does not tie the cipher to its
  // binding.
  if (!cipher.binding_) cipher.binding_ = capture_records::header_binding(header);
  record.nonce = nonce;
  // Assignment keeps the strings' storage; a header handed in as the
  // record's own is already in place.
  if (&record.header != &header) record.header = header;
  return {};
}

Result<EncryptedRecord> seal_recording_event(RecordingCipher& cipher, RecordHeader header,
                                             std::span<const std::uint8_t> payload) {
  EncryptedRecord record{std::move(header), {}, {}};
  // The record's own header is passed as the input, which spares a copy of its strings.
  TRY(seal_recording_event_into(cipher, record.header, payload, record));
  return record;
}

// Seals the data key under the workspace key, once per cipher. At least one event must have been
// sealed before, because that is what gives the cipher its binding.
Result<WrappedDek> wrap_recording_key(RecordingCipher& cipher,
                                      std::span<const std::uint8_t> wrapping_key,
                                      const WrapBinding& binding) {
  if (!cipher.writable_ || cipher.wrapped_)
    return fail("Recording key already wrapped or read-only.");
  TRY(check_wrap_binding(binding));
  if (!cipher.binding_ || *cipher.binding_ != binding)
    return fail("Recording key binding mismatch.");
  auto key = crypto::AesGcmKey::make(wrapping_key);
  if (!key) return fail("Workspace wrapping key invalid.");
  Nonce nonce{};
  // Drawn directly and not entered in used_nonces_, which tracks the data key's nonces; this one
  // belongs to the wrapping key.
  if (!cipher.random_->fill(nonce)) return fail("Recording nonce unavailable.");
  const std::string associated = TRY(encode_wrap_binding(binding));
  auto sealed = seal_data_key(*key, nonce, associated, cipher.data_key_);
  if (!sealed) return fail("Recording key wrap failed.");
  // Set only after success, so a failed wrap can be tried again.
  cipher.wrapped_ = true;
  return WrappedDek{binding, nonce, std::move(*sealed)};
}

// Recovers the data key and returns a cipher that can open events but not seal them. The binding
// is compared before decryption and also authenticated by it, so both the stated and the sealed
// binding must be the expected one.
Result<RecordingCipher> unwrap_recording_key(std::span<const std::uint8_t> wrapping_key,
                                             const WrapBinding& expected, const WrappedDek& wrapped,
                                             RandomSource& random) {
  TRY(check_wrap_binding(expected));
  // The exact size is required here because the spans below reach to the end of the tag without a
  // further test.
  if (wrapped.binding != expected || wrapped.ciphertext_and_tag.size() != kWrappedKeyBytes)
    return fail("Recording key binding mismatch.");
  auto key = crypto::AesGcmKey::make(wrapping_key);
  if (!key) return fail("Workspace wrapping key invalid.");
  const std::string associated = TRY(encode_wrap_binding(wrapped.binding));
  SecretBytes working(wrapped.ciphertext_and_tag.begin(), wrapped.ciphertext_and_tag.end());
  const std::span<const std::uint8_t, crypto::kAesGcmTagBytes> tag(
      working.data() + crypto::kAesGcmKeyBytes, crypto::kAesGcmTagBytes);
  if (!key->open_in_place(wrapped.nonce, text_bytes(associated),
                          std::span<std::uint8_t>(working.data(), crypto::kAesGcmKeyBytes), tag))
    return fail("Recording key authentication failed.");
  // Cuts off the tag, leaving the 32 bytes of the key.
  working.resize(crypto::kAesGcmKeyBytes);
  // A reopened cipher never seals, so its nonce set stays empty.
  RecordingCipher cipher(std::move(working), 0, random);
  // Events that repeat this binding can then use the shorter header check and the kept text.
  cipher.binding_ = expected;
  cipher.wrapped_ = true;
  return cipher;
}

Result<void> open_recording_event_into(RecordingCipher& cipher, const EncryptedRecord& record,
                                       SecretBytes& plain) {
  // A refusal leaves the buffer empty and wiped.
  const auto refused = [&plain](Error error) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return fail(std::move(error));
  };
  const std::size_t sealed_size = record.ciphertext_and_tag.size();
  // The lower bound keeps the subtraction below from wrapping. A record of exactly 16 bytes is a
  // tag alone and opens to an empty payload.
  if (sealed_size < crypto::kAesGcmTagBytes || sealed_size > kMaxEventCiphertext)
    return refused(Error{"Invalid encrypted recording event."});
  const bool same_binding = has_cipher_binding(cipher, record.header);
  // The payload length is left out at this stage; the rules that need it are applied after
  // authentication.
  if (auto checked = check_header(same_binding, record.header, std::nullopt); !checked)
    return refused(std::move(checked).error());
  const std::size_t payload_size = sealed_size - crypto::kAesGcmTagBytes;
  auto key = recording_event_key(cipher);
  if (!key) return refused(std::move(key).error());
  if (auto encoded = encode_associated(cipher, record.header, same_binding); !encoded)
    return refused(std::move(encoded).error());
  const std::span<const std::uint8_t, crypto::kAesGcmTagBytes> tag(
      record.ciphertext_and_tag.data() + payload_size, crypto::kAesGcmTagBytes);
  // Decrypted straight out of the record into the caller's buffer: a
  // buffer kept from the last event is neither reallocated nor zeroed
  // first, since the decryption writes every byte of it.
  plain.resize(payload_size);
  if (!(*key)->open_into(record.nonce, text_bytes(cipher.associated_),
                         std::span(record.ciphertext_and_tag.data(), payload_size), plain, tag)) {
    // What failed authentication is never handed out, nor left behind in
    // a buffer the caller keeps.
    return refused(Error{"Recording authentication failed."});
  }
  // The header is now authenticated, and the second check holds it against the real payload
  // length. Plaintext that fails it is wiped like any other refusal.
  if (auto checked = check_header(same_binding, record.header, payload_size); !checked)
    return refused(std::move(checked).error());
  return {};
}

Result<SecretBytes> open_recording_event(RecordingCipher& cipher, const EncryptedRecord& record) {
  SecretBytes plain;
  TRY(open_recording_event_into(cipher, record, plain));
  return plain;
}

// Seals the data key under a key derived from a passphrase. It needs a binding but neither a
// writable cipher nor an unwrapped one, and it does not change the cipher's wrapped mark, so it
// also serves reopened recordings and can be repeated.
Result<SealedManifest> wrap_portable_recording_key(const RecordingCipher& cipher,
                                                   const WrapBinding& binding,
                                                   std::string_view passphrase) {
  // The passphrase is measured in bytes, so accented letters in UTF-8 count more than once towards
  // the 12.
  if (passphrase.size() < 12 || passphrase.size() > 1024 || !cipher.binding_ ||
      *cipher.binding_ != binding)
    return fail("Portable recording key inputs invalid.");
  TRY(check_wrap_binding(binding));
  PortableKeyFile key_file{1,  std::string(kPortableKdf),    kPortableIterations,
                           {}, std::string(kPortableCipher), binding};
  Nonce nonce{};
  // A new salt gives the same passphrase a different key each time. It must be filled before the
  // key file is encoded below, because the associated data has to contain the salt that is stored.
  if (!cipher.random_->fill(key_file.salt) || !cipher.random_->fill(nonce))
    return fail("Portable recording randomness unavailable.");
  SecretBytes passphrase_key(crypto::kAesGcmKeyBytes);
  if (!crypto::pbkdf2_hmac_sha256(text_bytes(passphrase), key_file.salt, kPortableIterations,
                                  passphrase_key))
    return fail("Portable recording key invalid.");
  auto key = crypto::AesGcmKey::make(passphrase_key);
  if (!key) return fail("Portable recording key invalid.");
  // The encoded key file is authenticated with the key, so a changed salt, iteration count or
  // binding makes the unwrap fail.
  const std::string associated = TRY(encode_portable_key_file(key_file));
  auto sealed = seal_data_key(*key, nonce, associated, cipher.data_key_);
  if (!sealed) return fail("Portable recording key wrap failed.");
  return SealedManifest{std::move(key_file), nonce, std::move(*sealed)};
}

}  // namespace tessaline::terminal::capture_crypto
