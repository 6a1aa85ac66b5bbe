// Base64 (RFC 4648): the standard padded form ("+", "/", "=") used by
// content-security-policy hash sources, device signatures and the sealed
// recording storage index, and the unpadded URL-safe form ("-", "_") of
// PKCE challenges, sign-in tokens and the device's public key.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Characters of the padded standard encoding of n bytes.
constexpr std::size_t base64_length(std::size_t n) {
  return (n + 2) / 3 * 4;
}
// Writes exactly base64_length(bytes.size()) characters to out, so that a
// writer can encode into a buffer it keeps from one message to the next.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);

// Characters of the unpadded URL-safe encoding of n bytes.
constexpr std::size_t base64url_length(std::size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}
// Writes exactly base64url_length(bytes.size()) characters to out, so that
// callers holding secrets can encode into a buffer they wipe.
void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the standard alphabet only, "=" padding required (the
// length a multiple of four), the unused trailing bits zero. Nothing on any
// other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The same decoding into the caller's buffer, so that bytes which are about
// to be decrypted in place (the storage index) land in their final, wiped
// buffer without a copy: the length the text decodes to (nothing when its
// length or padding is wrong), then the decoding into exactly that many
// bytes (false on any invalid text, `out` then holding garbage).
std::optional<std::size_t> base64_decoded_length(std::string_view text);
bool base64_decode_to(std::string_view text, std::span<std::uint8_t> out);

// Strict decoding of the unpadded URL-safe form: only "A-Z a-z 0-9 - _",
// no "=", and only a text that encoding its bytes again gives back exactly
// (so no length of 4n+1 and no set unused trailing bits). Nothing on any
// other text.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace tessaline
