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

// Compares without an early exit, so timing reveals nothing about where two
// secrets differ. Different lengths compare unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tessaline::crypto
