// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding): the
// encoding of content-security-policy hash sources, of device signatures
// sent to the hosted API and of the sealed recording storage index.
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

// Strict decoding: the standard alphabet only, "=" padding required (the
// length a multiple of four), the unused trailing bits zero. Nothing on any
// other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tessaline
