// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding): the
// encoding of content-security-policy hash sources and of device
// signatures sent to the hosted API.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tessaline {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tessaline
