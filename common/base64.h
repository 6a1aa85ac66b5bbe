// Base64 (RFC 4648): the standard alphabet with "+" and "/" and "="
// padding for content-security-policy hash sources, and the URL-safe
// alphabet with "-" and "_" and no padding for the device's public key and
// signatures sent to the hosted API.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tessaline {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);

}  // namespace tessaline
