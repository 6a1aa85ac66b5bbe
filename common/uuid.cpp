#include "common/uuid.h"

#include "common/hex.h"

namespace tessaline::uuid {

namespace {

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
    const int high = hex_digit_value(digits[at++]);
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

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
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

Result<std::string> random_v4(RandomSource& random) {
  Bytes bytes{};
  TRY(random.fill(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return format(bytes);
}

}  // namespace tessaline::uuid
