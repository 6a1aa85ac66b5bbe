#include "common/base64.h"

#include <array>

#include "common/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  std::string text(base64_length(bytes.size()), '\0');
  text.resize(encode(bytes, kStandard, true, text.data()));
  return text;
}

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  (void)encode(bytes, kStandard, true, out);
}

void base64url_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  (void)encode(bytes, kUrlSafe, false, out);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64url_length(bytes.size()), '\0');
  base64url_encode_to(bytes, text.data());
  return text;
}

namespace {

// The value of each standard-alphabet character, kInvalid for every other
// byte ("=" among them: padding is read apart). One lookup per character and
// no branch per quantum: validity is gathered in one accumulator and tested
// once, since an index is tens of thousands of quanta long.
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t value = 0; value < 64; ++value)
    table[static_cast<unsigned char>(kStandard[value])] = value;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint32_t quantum(const char* text, std::uint8_t& invalid) {
  const std::uint8_t a = kDecode[static_cast<unsigned char>(text[0])];
  const std::uint8_t b = kDecode[static_cast<unsigned char>(text[1])];
  const std::uint8_t c = kDecode[static_cast<unsigned char>(text[2])];
  const std::uint8_t d = kDecode[static_cast<unsigned char>(text[3])];
  invalid |= a | b | c | d;
  return (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
}

}  // namespace

namespace {

#if defined(__x86_64__)

// 32 characters to 24 bytes a step with AVX2, for texts long enough to
// matter (the storage index, read whole on every recorded event, is some
// 200,000 characters). Each character's high and low nibbles look up two
// bit sets whose intersection is empty exactly for the 64 characters of the
// standard alphabet, so validity is the same as the table's; a third lookup
// by the high nibble ("/" apart) gives the offset from character to value.
// The 6-bit values are then packed into 24-bit groups and gathered into the
// first 24 bytes. Each step stores 32 bytes, so it runs only while that
// much room is left; the rest is the table's. Answers the quanta decoded,
// and sets `invalid` at the first step that meets another character.
__attribute__((target("avx2"))) std::size_t decode_quanta_avx2(const char* text, std::size_t quanta,
                                                               std::uint8_t* out,
                                                               std::size_t out_size,
                                                               bool& invalid) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i gather_bytes =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t done = 0;
  while (done + 8 <= quanta && done * 3 + 32 <= out_size) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done * 4));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i low = _mm256_and_si256(in, mask_2f);
    const __m256i low_set = _mm256_shuffle_epi8(lut_lo, low);
    const __m256i high_set = _mm256_shuffle_epi8(lut_hi, high);
    if (!_mm256_testz_si256(low_set, high_set)) {
      invalid = true;
      return done;
    }
    const __m256i slash = _mm256_cmpeq_epi8(in, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, high));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    const __m256i groups = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather_bytes), gather_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 3), bytes);
    done += 8;
  }
  return done;
}

#endif

// The "=" characters that end a text of a whole number of quanta.
std::size_t padding_of(std::string_view text) {
  const char* last = text.data() + text.size() - 4;
  return last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
}

}  // namespace

std::optional<std::size_t> base64_decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  // The last quantum may end in "=" or "==", and only it.
  const std::size_t padding = padding_of(text);
  const std::size_t full = text.size() / 4 - (padding != 0);
  return full * 3 + (padding == 0 ? 0 : 3 - padding);
}

bool base64_decode_to(std::string_view text, std::span<std::uint8_t> bytes) {
  if (base64_decoded_length(text) != bytes.size()) return false;
  if (text.empty()) return true;
  const std::size_t padding = padding_of(text);
  const std::size_t full = text.size() / 4 - (padding != 0);
  std::uint8_t invalid = 0;
  std::uint8_t* out = bytes.data();
  const char* at = text.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (full >= 8 && cpu_has_avx2()) {
    bool wide_invalid = false;
    i = decode_quanta_avx2(at, full, out, bytes.size(), wide_invalid);
    if (wide_invalid) return false;
    at += i * 4;
    out += i * 3;
  }
#endif
  for (; i < full; ++i, at += 4, out += 3) {
    const std::uint32_t group = quantum(at, invalid);
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  if (padding != 0) {
    // The padding characters stand for zero bits; the bits they leave
    // unused must be zero as well.
    const char rest[4] = {at[0], at[1], padding == 2 ? 'A' : at[2], 'A'};
    const std::uint32_t group = quantum(rest, invalid);
    if ((group & (padding == 2 ? 0xFFFFu : 0xFFu)) != 0) return false;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    if (padding == 1) out[1] = static_cast<std::uint8_t>(group >> 8);
  }
  return (invalid & kInvalid) == 0;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::optional<std::size_t> length = base64_decoded_length(text);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> bytes(*length);
  if (!base64_decode_to(text, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const char* found = std::char_traits<char>::find(kUrlSafe, 64, c);
    if (found == nullptr) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(found - kUrlSafe);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  // Leftover bits stand for nothing; a text that sets them has a second
  // spelling of the same bytes and is refused.
  if (group != 0) return std::nullopt;
  return bytes;
}

}  // namespace tessaline
