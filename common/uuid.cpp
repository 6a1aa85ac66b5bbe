#include "common/uuid.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline::uuid {

namespace {

// Each byte's value as a hexadecimal digit, kNotDigit for every other byte:
// one lookup a digit and one test a UUID (an index check reads thousands).
constexpr std::uint8_t kNotDigit = 0x10;
constexpr std::array<std::uint8_t, 256> make_digit_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotDigit);
  for (std::uint8_t value = 0; value < 10; ++value) table['0' + value] = value;
  for (std::uint8_t value = 0; value < 6; ++value) {
    table['a' + value] = static_cast<std::uint8_t>(10 + value);
    table['A' + value] = static_cast<std::uint8_t>(10 + value);
  }
  return table;
}
constexpr auto kDigitValue = make_digit_table();

// `digits` holds the 32 digits, with hyphens after digits 8, 12, 16 and 20
// when `hyphenated`.
std::optional<Bytes> parse_digits(std::string_view digits, bool hyphenated) {
  if (hyphenated &&
      (digits[8] != '-' || digits[13] != '-' || digits[18] != '-' || digits[23] != '-'))
    return std::nullopt;
  Bytes out{};
  std::uint8_t invalid = 0;
  std::size_t at = 0;
  for (std::size_t n = 0; n < 16; ++n) {
    if (hyphenated && (n == 4 || n == 6 || n == 8 || n == 10)) ++at;
    const std::uint8_t high = kDigitValue[static_cast<unsigned char>(digits[at])];
    const std::uint8_t low = kDigitValue[static_cast<unsigned char>(digits[at + 1])];
    invalid |= high | low;
    out[n] = static_cast<std::uint8_t>(high << 4 | (low & 0x0f));
    at += 2;
  }
  if (invalid & kNotDigit) return std::nullopt;
  return out;
}

#if defined(__SSE2__)

// Each of 16 characters that should be a digit is one, and each that
// should be a hyphen (the set bits of `hyphens`) is one: a digit is a byte
// at most 9 above '0', or one whose lower-case form is at most 5 above 'a'
// (only 'A' to 'F' and 'a' to 'f' are).
bool sixteen_valid(const char* text, int hyphens) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i above_zero = _mm_sub_epi8(in, _mm_set1_epi8('0'));
  const __m128i decimal = _mm_cmpeq_epi8(_mm_min_epu8(above_zero, _mm_set1_epi8(9)), above_zero);
  const __m128i above_a = _mm_sub_epi8(_mm_or_si128(in, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(above_a, _mm_set1_epi8(5)), above_a);
  const int digits = _mm_movemask_epi8(_mm_or_si128(decimal, letter));
  const int hyphen = _mm_movemask_epi8(_mm_cmpeq_epi8(in, _mm_set1_epi8('-')));
  return ((digits & ~hyphens) | (hyphen & hyphens)) == 0xffff;
}

#endif

// Whether 36 characters are digits in the 8-4-4-4-12 groups, the bytes
// left unbuilt: an index open asks this twice for each of up to a thousand
// entries on every recorded event.
bool hyphenated_digits_valid(std::string_view text) {
#if defined(__SSE2__)
  // Characters 0-15 (hyphens at 8 and 13), 16-31 (at 18 and 23) and 20-35
  // (at 23 again).
  return sixteen_valid(text.data(), 1 << 8 | 1 << 13) &&
         sixteen_valid(text.data() + 16, 1 << 2 | 1 << 7) &&
         sixteen_valid(text.data() + 20, 1 << 3);
#else
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    invalid |= kDigitValue[static_cast<unsigned char>(text[i])];
  }
  return (invalid & kNotDigit) == 0;
#endif
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() == 36) return hyphenated_digits_valid(text);
  return parse(text).has_value();
}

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
