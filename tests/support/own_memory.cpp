#include "tests/support/own_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/hex.h"

namespace tessaline::test_support {
namespace {

std::uint8_t byte_at(std::string_view hex, std::size_t i) {
  return static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) << 4 |
                                   hex_digit_value(hex[2 * i + 1]));
}

// Matches of the named bytes in `data`. memchr finds the places where the
// first byte stands (the search spends its time there: a sanitizer's heap
// is hundreds of megabytes), and the rest is compared from the hex text, so
// the bytes searched for are never whole in this process.
std::size_t matches(const std::uint8_t* data, std::size_t length, std::string_view hex) {
  const std::size_t wanted = hex.size() / 2;
  if (wanted > length) return 0;
  const std::uint8_t first = byte_at(hex, 0);
  const std::uint8_t* const last_start = data + (length - wanted);
  std::size_t found = 0;
  for (const std::uint8_t* at = data; at <= last_start; ++at) {
    at = static_cast<const std::uint8_t*>(
        std::memchr(at, first, static_cast<std::size_t>(last_start - at) + 1));
    if (at == nullptr) break;
    std::size_t i = 1;
    while (i < wanted && at[i] == byte_at(hex, i)) ++i;
    if (i == wanted) ++found;
  }
  return found;
}

}  // namespace

std::size_t copies_in_own_memory(std::string_view hex) {
  const std::size_t wanted = hex.size() / 2;
  if (wanted == 0) return 0;
  // The reading buffer lies outside the heap and is skipped by the search,
  // which would otherwise meet there what it had just read.
  constexpr std::size_t kChunk = 1 << 20;
  void* mapped = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 0;
  auto* buffer = static_cast<std::uint8_t*>(mapped);
  const auto buffer_at = reinterpret_cast<std::uintptr_t>(buffer);
  const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::size_t found = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (memory >= 0 && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.empty() || permissions[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    const std::size_t dash = range.find('-');
    const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (from == buffer_at) continue;
    // A sanitizer's shadow memory is terabytes of address space, which would
    // take hours to read and holds none of the program's data.
    constexpr std::uintptr_t kLargestMapping = std::uintptr_t{64} << 30;
    if (to - from > kLargestMapping) continue;
    // Chunks overlap by one less than the pattern, so that no match is
    // split between two of them.
    for (std::uintptr_t at = from; at < to;) {
      const std::size_t length = std::min<std::uintptr_t>(kChunk, to - at);
      const ssize_t read = pread(memory, buffer, length, static_cast<off_t>(at));
      if (read <= 0) break;
      found += matches(buffer, static_cast<std::size_t>(read), hex);
      if (at + static_cast<std::uintptr_t>(read) >= to) break;
      at += static_cast<std::uintptr_t>(read) - std::min<std::size_t>(wanted - 1, read - 1);
    }
  }
  if (memory >= 0) close(memory);
  munmap(mapped, kChunk);
  return found;
}

}  // namespace tessaline::test_support
