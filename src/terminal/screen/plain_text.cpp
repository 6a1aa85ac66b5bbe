#include "src/terminal/screen/plain_text.h"

#include "common/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessaline::terminal {

namespace {

// The classes a scan looks for.
enum class Kind { printable, plain, ascii };

// A byte b is printable exactly when (signed) (b + 1) > 0x20: 0x20-0x7E
// become 0x21-0x7F, and 0x7F and every byte from 0x80 wrap negative.
template <Kind kind>
bool of_kind(std::uint8_t byte) {
  if constexpr (kind == Kind::ascii) return byte < 0x80;
  const bool printable = static_cast<std::int8_t>(static_cast<std::uint8_t>(byte + 1)) > 0x20;
  if constexpr (kind == Kind::printable) return printable;
  return printable || byte == '\r' || byte == '\n' || byte == '\t';
}

#if defined(__x86_64__)

// One bit per byte of the 16 at `at`: set where the byte is of the kind.
template <Kind kind>
unsigned kind_mask_16(const std::uint8_t* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (kind == Kind::ascii)
    return ~static_cast<unsigned>(_mm_movemask_epi8(bytes)) & 0xFFFFu;
  const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(1));
  __m128i found = _mm_cmpgt_epi8(shifted, _mm_set1_epi8(0x20));
  if constexpr (kind == Kind::plain) {
    found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
    found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
    found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(found));
}

template <Kind kind>
__attribute__((target("avx2"))) std::uint32_t kind_mask_32(const std::uint8_t* at) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  if constexpr (kind == Kind::ascii)
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
  const __m256i shifted = _mm256_add_epi8(bytes, _mm256_set1_epi8(1));
  __m256i found = _mm256_cmpgt_epi8(shifted, _mm256_set1_epi8(0x20));
  if constexpr (kind == Kind::plain) {
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r')));
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')));
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\t')));
  }
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(found));
}

// The first byte from `at` whose membership of the kind is `wanted`, in
// steps of 32 bytes; where the whole steps end when none of them holds one.
template <Kind kind>
__attribute__((target("avx2"))) std::size_t scan_avx2(const std::uint8_t* bytes, std::size_t size,
                                                      bool wanted) {
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    std::uint32_t mask = kind_mask_32<kind>(bytes + at);
    if (!wanted) mask = ~mask;
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return at;
}

template <Kind kind>
std::size_t scan_sse2(const std::uint8_t* bytes, std::size_t size, bool wanted) {
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    unsigned mask = kind_mask_16<kind>(bytes + at);
    if (!wanted) mask = ~mask & 0xFFFFu;
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return at;
}

#endif

// The first byte whose membership of the kind is `wanted`, or `size`.
template <Kind kind>
std::size_t scan(const std::uint8_t* bytes, std::size_t size, bool wanted) {
  std::size_t at = 0;
#if defined(__x86_64__)
  if (size >= 32 && cpu_has_avx2())
    at = scan_avx2<kind>(bytes, size, wanted);
  else if (size >= 16)
    at = scan_sse2<kind>(bytes, size, wanted);
  // Whole steps found nothing before `at`: either `at` is the byte found,
  // or the rest, under one step, goes byte by byte.
  if (at < size && of_kind<kind>(bytes[at]) == wanted) return at;
#endif
  for (; at < size; ++at) {
    if (of_kind<kind>(bytes[at]) == wanted) return at;
  }
  return size;
}

}  // namespace

std::size_t printable_prefix(const std::uint8_t* bytes, std::size_t size) {
  return scan<Kind::printable>(bytes, size, false);
}

std::size_t plain_prefix(const std::uint8_t* bytes, std::size_t size) {
  return scan<Kind::plain>(bytes, size, false);
}

std::size_t first_plain(const std::uint8_t* bytes, std::size_t size) {
  return scan<Kind::plain>(bytes, size, true);
}

std::size_t ascii_prefix(const std::uint8_t* bytes, std::size_t size) {
  return scan<Kind::ascii>(bytes, size, false);
}

}  // namespace tessaline::terminal
