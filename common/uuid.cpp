#include "common/uuid.h"

namespace tessaline::uuid {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` holds the 32 digits, with hyphens after digits 8, 12, 16 and 20
// when `hyphenated`.
std::optional<Bytes> parse_digits(std::string_view digits, bool hyphenated) {
  Bytes out{};
  std::size_t at = 0;
  for (std::size_t n = 0; n < 32; ++n) {
    if (hyphenated && (n == 8 || n == 12 || n == 16 || n == 20)) {
      if (digits[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = hex_digit(digits[at++]);
    if (high < 0) return std::nullopt;
    if (n % 2 == 0) {
      out[n / 2] = static_cast<std::uint8_t>(high << 4);
    } else {
      out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | high);
    }
  }
  return out;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return parse_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

std::string format(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace tessaline::uuid
