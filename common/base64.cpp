#include "common/base64.h"

namespace tessaline {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The one encoder of both forms; returns the characters written.
std::size_t encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad, char* out) {
  char* at_out = out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (bytes[at] << 16) | (bytes[at + 1] << 8) | bytes[at + 2];
    *at_out++ = alphabet[(group >> 18) & 63];
    *at_out++ = alphabet[(group >> 12) & 63];
    *at_out++ = alphabet[(group >> 6) & 63];
    *at_out++ = alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t group = bytes[at] << 16;
    if (rest == 2) group |= bytes[at + 1] << 8;
    *at_out++ = alphabet[(group >> 18) & 63];
    *at_out++ = alphabet[(group >> 12) & 63];
    if (rest == 2) {
      *at_out++ = alphabet[(group >> 6) & 63];
    } else if (pad) {
      *at_out++ = '=';
    }
    if (pad) *at_out++ = '=';
  }
  return static_cast<std::size_t>(at_out - out);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  text.resize(encode(bytes, kStandard, true, text.data()));
  return text;
}

void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  (void)encode(bytes, kUrlSafe, false, out);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64url_length(bytes.size()), '\0');
  base64url_encode_to(bytes, text.data());
  return text;
}

}  // namespace tessaline
