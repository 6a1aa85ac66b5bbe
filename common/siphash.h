// SipHash, the keyed hash of the stored front end's perfect-hash tables: the
// 1-3 variant that the tables are keyed with, in its 64-bit and 128-bit
// output forms, and the 2-4 variant so that one round function is checked
// against both families of reference vectors.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaline {

// The two output words of the 128-bit form, in the order the reference
// implementation writes them (each little-endian on the wire).
struct SipHash128 {
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// The message is the bytes of `message` alone: no terminator, no length
// suffix beyond the one the algorithm itself folds into the last block.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message);
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view message);
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);

}  // namespace tessaline
