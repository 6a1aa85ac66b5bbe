// The checks every fuzz target shares: a broken property aborts with its
// name, so libFuzzer (or the replay driver of the test trees) keeps and
// reports the input that broke it; and the split of an input into a family
// selector (its first byte) and the bytes the family reads.
//
// Header-only, stateless; built both with libc++ (fuzzing) and libstdc++
// (corpus replay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace tessaline::fuzz {

// Aborts with the broken property's name; libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "fuzz check failed: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) broken(property);
}

// The input split into the family selector (its first byte) and the rest.
struct Input {
  std::uint8_t selector = 0;
  std::string_view text;
  std::span<const std::uint8_t> bytes;
};

inline std::optional<Input> split_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  Input input;
  input.selector = data[0];
  input.bytes = std::span<const std::uint8_t>(data + 1, size - 1);
  input.text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  return input;
}

}  // namespace tessaline::fuzz
