/*
 * Computes SipHash over a byte string with a two-word key. absorb() mixes the key and message into
 * a four-word State, then hash64() or hash128() changes one word, runs the finishing rounds and
 * folds the state into the output. The template arguments are the rounds per block and the
 * finishing rounds, so both variants share one round function.
 */
#include "common/siphash.h"

#include <bit>
#include <cstring>

namespace tessaline {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // The additions wrap modulo 2^64, and each step uses the words just changed, so the order of the
  // lines is part of the result.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void rounds() {
    for (int i = 0; i < Rounds; ++i) round();
  }

  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le64(const char* bytes) {
  std::uint64_t word;
  // memcpy allows an unaligned address, and the swap below gives big-endian machines the same
  // word.
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// Absorbs the message with C compression rounds per block; the last block
// carries the message length in its top byte, as the reference does.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view message, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Sets the 128-bit form apart from the first round, so its first word is not simply the 64-bit
  // hash.
  if (wide) s.v1 ^= 0xee;
  const std::size_t full = message.size() - message.size() % 8;
  for (std::size_t at = 0; at < full; at += 8) {
    const std::uint64_t m = load_le64(message.data() + at);
    s.v3 ^= m;
    s.rounds<C>();
    s.v0 ^= m;
  }
  // For 11 bytes, the top byte is 11 and bytes 8 to 10 fill the low three. A length divisible by 8
  // still gets this block, holding the length alone.
  std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xff) << 56;
  for (std::size_t i = full; i < message.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(message[i])) << (8 * (i - full));
  }
  s.v3 ^= last;
  s.rounds<C>();
  s.v0 ^= last;
  return s;
}

template <int C, int D>
std::uint64_t hash64(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  State s = absorb<C>(k0, k1, message, false);
  s.v2 ^= 0xff;
  s.rounds<D>();
  return s.fold();
}

template <int C, int D>
SipHash128 hash128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  State s = absorb<C>(k0, k1, message, true);
  s.v2 ^= 0xee;
  s.rounds<D>();
  SipHash128 out;
  out.first = s.fold();
  // The second word continues from the state that gave the first, so the two cannot be computed in
  // the other order.
  s.v1 ^= 0xdd;
  s.rounds<D>();
  out.second = s.fold();
  return out;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return hash64<1, 3>(k0, k1, message);
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return hash128<1, 3>(k0, k1, message);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return hash64<2, 4>(k0, k1, message);
}

SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return hash128<2, 4>(k0, k1, message);
}

}  // namespace tessaline
