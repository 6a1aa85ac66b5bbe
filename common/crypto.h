// The one wrapper around OpenSSL: digests, MACs, random bytes and constant-
// time comparison. Later primitives (Ed25519, AES-256-GCM, PBKDF2) join this
// module so that no other file sees an OpenSSL handle.
//
// Every function is stateless and safe to call from any thread.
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
