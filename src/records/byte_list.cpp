#include "src/records/byte_list.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSALINE_BYTE_LIST_VECTORS 1
#else
#define TESSALINE_BYTE_LIST_VECTORS 0
#endif

namespace tessaline::records {

namespace {

// Each byte's text with the separating comma in front (",7", ",42",
// ",255"), little-endian in the low four bytes, and its length above: one
// load and one four-byte store per byte written.
constexpr std::array<std::uint64_t, 256> make_byte_words() {
  std::array<std::uint64_t, 256> words{};
  for (unsigned value = 0; value < 256; ++value) {
    unsigned length = 0;
    std::uint64_t word = 0;
    const auto push = [&](char c) {
      word |= std::uint64_t(static_cast<unsigned char>(c)) << (8 * length++);
    };
    push(',');
    if (value >= 100) push(static_cast<char>('0' + value / 100));
    if (value >= 10) push(static_cast<char>('0' + value / 10 % 10));
    push(static_cast<char>('0' + value % 10));
    words[value] = word | (std::uint64_t{length} << 32);
  }
  return words;
}
constexpr auto kByteWords = make_byte_words();

inline char* put_word(char* at, std::uint64_t entry, unsigned skip) {
  const auto text = static_cast<std::uint32_t>(entry >> (8 * skip));
  std::memcpy(at, &text, 4);
  return at + (entry >> 32) - skip;
}

}  // namespace

void append_byte_list(canonical_text::TextSink& out, std::span<const std::uint8_t> bytes) {
  // At most four characters per byte, and the four-byte store of the last
  // number may run three bytes past its text: both fit in 4n + 2.
  char* at = out.claim(bytes.size() * 4 + 2);
  *at++ = '[';
  if (!bytes.empty()) {
    // The first number goes without its comma.
    at = put_word(at, kByteWords[bytes[0]], 1);
    for (std::size_t i = 1; i < bytes.size(); ++i) at = put_word(at, kByteWords[bytes[i]], 0);
  }
  *at++ = ']';
  out.commit(at);
}

namespace {

// The most bytes a list from `at` to the end of a text of `size` can hold
// (one digit and a comma per byte), and the room a vector step may write
// past the last byte it keeps.
constexpr std::size_t kStoreSlack = 64;
std::size_t most_bytes(std::size_t size, std::size_t at) {
  return (size - at) / 2 + 1;
}

// The reference reader, from the first digit of a number to the "]": the
// numbers are written from `write`; the result is the offset of the "]" and
// the end of what was written, or nothing.
struct Read {
  std::size_t close;
  std::uint8_t* end;
};

std::optional<Read> read_scalar(const char* text, std::size_t size, std::size_t at,
                                std::uint8_t* write) {
  for (;;) {
    if (at >= size) return std::nullopt;
    unsigned value = static_cast<unsigned char>(text[at]) - '0';
    if (value > 9) return std::nullopt;
    ++at;
    if (value != 0) {
      for (int more = 0; more < 2 && at < size; ++more) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - '0';
        if (digit > 9) break;
        value = value * 10 + digit;
        ++at;
      }
      if (value > 255) return std::nullopt;
    }
    *write++ = static_cast<std::uint8_t>(value);
    if (at >= size) return std::nullopt;
    if (text[at] == ']') return Read{at, write};
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

#if TESSALINE_BYTE_LIST_VECTORS

// The vector readers take one block of text at a time, always starting at
// the first digit of a number, and keep the numbers whose comma lies in the
// block. For a position i the value of a number ending just before i is
// d[i-1] + 10 d[i-2] + 100 d[i-3], each term present only while the digits
// run unbroken; the block is refused (and the scalar reader takes over at
// its start, so the outcome is the reference's) when it holds anything but
// digits and commas, an empty number, four digits in a row, a leading zero
// or a value above 255.
//
// The masks below have bit i for text byte i of the block.
struct BlockMasks {
  std::uint64_t digits;
  std::uint64_t commas;
  std::uint64_t zeros;
};

// The kept commas (those up to the last one) when the block is sound, else 0.
inline std::uint64_t kept_commas(const BlockMasks& m, std::uint64_t all_bytes,
                                 std::uint64_t hundreds_too_big, std::uint64_t overflow) {
  if ((m.digits | m.commas) != all_bytes || m.commas == 0) return 0;
  const int last = 63 - std::countl_zero(m.commas);
  const std::uint64_t region = ((std::uint64_t{1} << last) << 1) - 1;
  const std::uint64_t d1 = m.digits << 1;  // a digit just before
  const std::uint64_t d2 = m.digits << 2;
  const std::uint64_t d3 = m.digits << 3;
  const std::uint64_t starts = (m.commas << 1) | 1;
  std::uint64_t bad = m.commas & ~d1;         // ",," or a leading ","
  bad |= m.digits & d1 & d2 & d3;             // four digits in a row
  bad |= m.zeros & starts & (m.digits >> 1);  // "0" before another digit
  bad |= (hundreds_too_big & m.commas & d1 & d2 & d3) | overflow;
  if ((bad & region) != 0) return 0;
  return m.commas & region;
}

// Ten and a hundred times a digit, as shuffle tables (one 16-byte table
// repeated for each 128-bit lane).
constexpr std::array<std::uint8_t, 64> make_times_table(unsigned factor, unsigned digits) {
  std::array<std::uint8_t, 64> table{};
  for (unsigned i = 0; i < 64; ++i)
    table[i] = i % 16 < digits ? static_cast<std::uint8_t>(factor * (i % 16)) : 0;
  return table;
}
constexpr auto kTimesTen = make_times_table(10, 10);
constexpr auto kTimesHundred = make_times_table(100, 3);

// Byte indexes of the kept bytes of each 8-bit mask, for packing the values
// of one 8-byte group with one shuffle.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_pack_table() {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (mask & (1u << bit)) table[mask][n++] = static_cast<std::uint8_t>(bit);
    for (; n < 8; ++n) table[mask][n] = 0x80;
  }
  return table;
}
constexpr auto kPackTable = make_pack_table();

#define TESSALINE_AVX2 __attribute__((target("avx2,bmi,lzcnt,popcnt")))

// Byte i of the result is byte i - k of x, zero below k (across lanes).
template <int k>
TESSALINE_AVX2 inline __m256i shift_up_avx2(__m256i x) {
  return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(x, x, 0x08), 16 - k);
}

// Writes the bytes of the low eight values whose bit is set in `mask`.
TESSALINE_AVX2 inline std::uint8_t* pack_group(__m128i values, unsigned mask, std::uint8_t* write) {
  mask &= 0xFF;
  const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable[mask].data()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(write), _mm_shuffle_epi8(values, order));
  return write + std::popcount(mask);
}

TESSALINE_AVX2 std::optional<Read> read_avx2(const char* text, std::size_t size, std::size_t at,
                                             std::uint8_t* write) {
  const __m256i zero_char = _mm256_set1_epi8('0');
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i ones = _mm256_set1_epi8(-1);
  const __m256i times_ten = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTimesTen.data()));
  const __m256i times_hundred =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTimesHundred.data()));
  while (at + 32 <= size) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    const __m256i d = _mm256_sub_epi8(x, zero_char);
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d);
    BlockMasks m;
    m.digits = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_digit));
    m.commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, comma)));
    m.zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, zero_char)));
    const __m256i dz = _mm256_and_si256(d, is_digit);
    const __m256i d1 = shift_up_avx2<1>(dz);
    const __m256i d2 = shift_up_avx2<2>(dz);
    const __m256i d3 = shift_up_avx2<3>(dz);
    const __m256i tens = _mm256_shuffle_epi8(times_ten, d2);
    // The hundreds only while the digit two back is part of the number.
    const __m256i hundreds =
        _mm256_and_si256(_mm256_shuffle_epi8(times_hundred, d3), shift_up_avx2<2>(is_digit));
    const __m256i low = _mm256_add_epi8(tens, d1);
    const __m256i sum = _mm256_add_epi8(hundreds, low);
    const __m256i saturated = _mm256_adds_epu8(hundreds, low);
    const auto too_big =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(d3, two)));
    const auto overflow = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_xor_si256(_mm256_cmpeq_epi8(sum, saturated), ones)));
    const std::uint64_t kept = kept_commas(m, 0xFFFF'FFFFull, too_big, overflow & m.commas);
    if (kept == 0) break;
    // Packed eight values at a time from the register (a store and narrower
    // reloads would stall store forwarding).
    write = pack_group(_mm256_castsi256_si128(sum), static_cast<unsigned>(kept), write);
    write = pack_group(_mm_unpackhi_epi64(_mm256_castsi256_si128(sum), _mm256_castsi256_si128(sum)),
                       static_cast<unsigned>(kept >> 8), write);
    const __m128i high = _mm256_extracti128_si256(sum, 1);
    write = pack_group(high, static_cast<unsigned>(kept >> 16), write);
    write = pack_group(_mm_unpackhi_epi64(high, high), static_cast<unsigned>(kept >> 24), write);
    at += static_cast<std::size_t>(64 - std::countl_zero(kept));
  }
  return read_scalar(text, size, at, write);
}

#define TESSALINE_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,lzcnt,popcnt")))

template <int k>
TESSALINE_AVX512 inline __m512i shift_up_avx512(__m512i x, __m512i index) {
  return _mm512_maskz_permutexvar_epi8(~std::uint64_t{0} << k,
                                       _mm512_sub_epi8(index, _mm512_set1_epi8(k)), x);
}

TESSALINE_AVX512 std::optional<Read> read_avx512(const char* text, std::size_t size, std::size_t at,
                                                 std::uint8_t* write) {
  const __m512i zero_char = _mm512_set1_epi8('0');
  const __m512i comma = _mm512_set1_epi8(',');
  const __m512i nine = _mm512_set1_epi8(9);
  const __m512i two = _mm512_set1_epi8(2);
  const __m512i times_ten = _mm512_loadu_si512(kTimesTen.data());
  const __m512i times_hundred = _mm512_loadu_si512(kTimesHundred.data());
  alignas(64) std::uint8_t iota[64];
  for (int i = 0; i < 64; ++i) iota[i] = static_cast<std::uint8_t>(i);
  const __m512i index = _mm512_load_si512(iota);
  while (at + 64 <= size) {
    const __m512i x = _mm512_loadu_si512(text + at);
    const __m512i d = _mm512_sub_epi8(x, zero_char);
    BlockMasks m;
    m.digits = _mm512_cmple_epu8_mask(d, nine);
    m.commas = _mm512_cmpeq_epi8_mask(x, comma);
    m.zeros = _mm512_cmpeq_epi8_mask(x, zero_char);
    const __m512i dz = _mm512_maskz_mov_epi8(m.digits, d);
    const __m512i d1 = shift_up_avx512<1>(dz, index);
    const __m512i d2 = shift_up_avx512<2>(dz, index);
    const __m512i d3 = shift_up_avx512<3>(dz, index);
    const __m512i tens = _mm512_shuffle_epi8(times_ten, d2);
    const __m512i hundreds = _mm512_maskz_shuffle_epi8(m.digits << 2, times_hundred, d3);
    const __m512i low = _mm512_add_epi8(tens, d1);
    const __m512i sum = _mm512_add_epi8(hundreds, low);
    const __m512i saturated = _mm512_adds_epu8(hundreds, low);
    const std::uint64_t too_big = _mm512_cmpgt_epu8_mask(d3, two);
    const std::uint64_t overflow = _mm512_mask_cmpneq_epi8_mask(m.commas, sum, saturated);
    const std::uint64_t kept = kept_commas(m, ~std::uint64_t{0}, too_big, overflow);
    if (kept == 0) break;
    // The register form of compress; its store form is slow on some CPUs.
    _mm512_storeu_si512(write, _mm512_maskz_compress_epi8(kept, sum));
    write += std::popcount(kept);
    at += static_cast<std::size_t>(64 - std::countl_zero(kept));
  }
  return read_scalar(text, size, at, write);
}

#endif  // TESSALINE_BYTE_LIST_VECTORS

}  // namespace

std::string_view byte_list_reader_name(ByteListReader reader) {
  switch (reader) {
    case ByteListReader::scalar:
      return "scalar";
    case ByteListReader::avx2:
      return "avx2";
    case ByteListReader::avx512:
      return "avx512";
  }
  return "scalar";
}

bool byte_list_reader_runs(ByteListReader reader) {
  switch (reader) {
    case ByteListReader::scalar:
      return true;
#if TESSALINE_BYTE_LIST_VECTORS
    case ByteListReader::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("popcnt");
    case ByteListReader::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
#else
    default:
      return false;
#endif
  }
  return false;
}

ByteListReader fastest_byte_list_reader() {
  static const ByteListReader fastest = [] {
    for (const ByteListReader reader : {ByteListReader::avx512, ByteListReader::avx2})
      if (byte_list_reader_runs(reader)) return reader;
    return ByteListReader::scalar;
  }();
  return fastest;
}

std::optional<std::size_t> read_compact_byte_list(std::string_view text, std::size_t at,
                                                  std::vector<std::uint8_t>& out,
                                                  ByteListReader reader) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if (at < size && data[at] == ']') return at;
  if (at >= size) return std::nullopt;
  // No number holds a "]", so the list ends at the first one; without one
  // every reader refuses the text. Sizing by it keeps a short list (a
  // nonce) ahead of a long one from clearing room for the long one.
  const void* close = std::memchr(data + at, ']', size - at);
  if (close == nullptr) return std::nullopt;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(close) - data);
  const std::size_t kept = out.size();
  // Written in place, then cut to what was read.
  out.resize(kept + most_bytes(end, at) + kStoreSlack);
  std::uint8_t* write = out.data() + kept;
  std::optional<Read> read;
  if (reader != fastest_byte_list_reader() && !byte_list_reader_runs(reader))
    reader = ByteListReader::scalar;
  switch (reader) {
#if TESSALINE_BYTE_LIST_VECTORS
    case ByteListReader::avx512:
      read = read_avx512(data, size, at, write);
      break;
    case ByteListReader::avx2:
      read = read_avx2(data, size, at, write);
      break;
#endif
    default:
      read = read_scalar(data, size, at, write);
      break;
  }
  if (!read) {
    out.resize(kept);
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(read->end - out.data()));
  return read->close;
}

}  // namespace tessaline::records
