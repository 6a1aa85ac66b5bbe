// The one wrapper around OpenSSL: digests, MACs, AES-256-GCM, PBKDF2, random
// bytes and constant-time comparison. Later primitives (Ed25519) join this
// module so that no other file sees an OpenSSL handle.
//
// Every free function is stateless and safe to call from any thread. An
// AesGcmKey keeps one cipher context and belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessaline::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal characters of the SHA-256 of the text.
std::string sha256_hex(std::string_view text);

// Incremental SHA-256 for inputs that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  Sha256Digest finish();

 private:
  struct State;
  State* state_;  // owned; an EVP_MD_CTX
};

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceBytes>;
using AesGcmTag = std::array<std::uint8_t, kAesGcmTagBytes>;

// An AES-256-GCM key whose key schedule is prepared once, so that sealing
// many small messages under one key costs only the nonce setup and the
// cipher itself. The context is wiped by OpenSSL when the key is released.
class AesGcmKey {
 public:
  // Fails when the key is not 32 bytes or OpenSSL refuses it.
  static Result<AesGcmKey> make(std::span<const std::uint8_t> key);

  AesGcmKey(AesGcmKey&& other) noexcept;
  AesGcmKey& operator=(AesGcmKey&& other) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;
  ~AesGcmKey();

  // Encrypts `text` in place and writes the tag. Fails only when OpenSSL
  // does (or the text exceeds 2^31-1 bytes).
  Result<void> seal_in_place(const AesGcmNonce& nonce, std::span<const std::uint8_t> associated,
                             std::span<std::uint8_t> text,
                             std::span<std::uint8_t, kAesGcmTagBytes> tag);
  // Encrypts `plain` into `sealed` (the same size, not overlapping it) and
  // writes the tag: a caller that must keep its plaintext pays no copy.
  Result<void> seal_into(const AesGcmNonce& nonce, std::span<const std::uint8_t> associated,
                         std::span<const std::uint8_t> plain, std::span<std::uint8_t> sealed,
                         std::span<std::uint8_t, kAesGcmTagBytes> tag);
  // Decrypts `text` in place when the tag authenticates it; on failure the
  // text holds unauthenticated bytes that the caller must wipe.
  Result<void> open_in_place(const AesGcmNonce& nonce, std::span<const std::uint8_t> associated,
                             std::span<std::uint8_t> text,
                             std::span<const std::uint8_t, kAesGcmTagBytes> tag);
  // Decrypts `sealed` into `plain` (the same size, not overlapping it) when
  // the tag authenticates it; on failure `plain` holds unauthenticated bytes
  // that the caller must wipe.
  Result<void> open_into(const AesGcmNonce& nonce, std::span<const std::uint8_t> associated,
                         std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plain,
                         std::span<const std::uint8_t, kAesGcmTagBytes> tag);

 private:
  explicit AesGcmKey(void* context) : context_(context) {}
  void* context_;  // owned EVP_CIPHER_CTX with the key schedule installed
};

// PBKDF2 with HMAC-SHA-256 over the passphrase bytes and the salt.
Result<void> pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                std::span<std::uint8_t> out);

// HMAC-SHA-256 of the message under the key, written into `out`. Fails only
// when OpenSSL does.
Result<void> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                         std::span<std::uint8_t, 32> out);

// Fills the buffer from the operating system's random source (OpenSSL's
// RAND_bytes). Fails only when the source is unavailable.
Result<void> random_bytes(std::span<std::uint8_t> out);

// Ed25519 (RFC 8032). Keys and signatures as raw bytes: a 32-byte public
// key (the point's encoding), a 32-byte private seed, a 64-byte signature
// R || S.
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Whether the 32 bytes decode as a point of the curve (standard point
// decompression: y below p from the low 255 bits, x's sign from the top bit;
// fails when no x exists, or x is 0 with the sign bit set).
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoding);
// Whether the encoding is that of a point whose order divides 8 (the eight
// small-order points, also in their non-canonical encodings).
bool ed25519_small_order(std::span<const std::uint8_t, 32> encoding);

// Strict verification: S below the group order, R a curve point, neither R
// nor A of small order, and [S]B = R + [k]A without the cofactor.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature,
                           std::span<const std::uint8_t> message);

// The public key of a private seed, and a signature over a message.
Result<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                      std::span<const std::uint8_t> message);

// Compares without an early exit, so timing reveals nothing about where two
// secrets differ. Different lengths compare unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tessaline::crypto
