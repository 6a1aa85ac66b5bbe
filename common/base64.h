// Base64 (RFC 4648): the standard padded form ("+", "/", "=") used by
// content-security-policy hash sources and device signatures, and the
// unpadded URL-safe form ("-", "_") of PKCE challenges and sign-in tokens.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tessaline {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Characters of the unpadded URL-safe encoding of n bytes.
constexpr std::size_t base64url_length(std::size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}
// Writes exactly base64url_length(bytes.size()) characters to out, so that
// callers holding secrets can encode into a buffer they wipe.
void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace tessaline
