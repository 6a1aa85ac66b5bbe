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

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const int pad = last ? (text[at + 3] == '=') + (text[at + 2] == '=' && text[at + 3] == '=') : 0;
    std::uint32_t group = 0;
    for (int i = 0; i < 4 - pad; ++i) {
      const int v = value(text[at + i]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    group <<= 6 * pad;
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace tessaline
