// StoredFrontEnd: the web front end packed into the program when it is built
// (every file a brotli stream, found through a SipHash-1-3 perfect-hash
// table) and the content-security-policy hash sources that admit its
// scripts. The tables are constant data; this type only refers to them.
//
// Immutable after construction: any number of threads may call get,
// iterate and csp_hashes at once. Each get decompresses into its own buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessaline::lib {

enum class CspHashKind { script, style };

// A policy source "'sha256-<base64 of the digest>'" (53 characters).
struct CspHashSource {
  CspHashKind kind = CspHashKind::script;
  std::string_view source;

  friend bool operator==(const CspHashSource&, const CspHashSource&) = default;
};

using CspHashList = std::span<const CspHashSource>;

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

template <class Value>
struct PerfectHashEntry {
  std::string_view key;
  Value value;
};

// The three numbers a key contributes to its slot, from the 128-bit
// SipHash-1-3 of its bytes under (0, table key). Shared by the build-time
// generator and the lookup so both place a key identically.
struct PerfectHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

PerfectHashes perfect_hashes(std::uint64_t table_key, std::string_view key);

// (d2 + f1 * d1 + f2) with 32-bit wrap-around at every step.
inline std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1,
                              std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

template <class Value>
struct PerfectHashMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const PerfectHashEntry<Value>> entries;

  // One keyed hash and one comparison; no probing.
  const Value* find(std::string_view wanted) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    const PerfectHashes h = perfect_hashes(key, wanted);
    // 32-bit remainders: the tables never reach 2^32 entries, and the
    // narrow division is markedly cheaper than the 64-bit one.
    const auto buckets = static_cast<std::uint32_t>(displacements.size());
    const auto slots = static_cast<std::uint32_t>(entries.size());
    const Displacement& d = displacements[h.g % buckets];
    const auto& entry = entries[displace(h.f1, h.f2, d.d1, d.d2) % slots];
    return entry.key == wanted ? &entry.value : nullptr;
  }
};

// One brotli stream per file, keyed by "/"-rooted path relative to the
// front-end directory.
using StoredFiles = PerfectHashMap<std::string_view>;

struct StoredFrontEnd {
  StoredFiles files;
  CspHashList global_hashes;                // one per stored ".js" file
  PerfectHashMap<CspHashList> page_hashes;  // inline scripts of each page

  // The shell calls this once when it starts; the tables need no set-up.
  void setup() const {}

  // The decompressed contents; nothing for a path that is not stored or a
  // stream that does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every (path, stored stream) pair in table order, still compressed.
  std::span<const PerfectHashEntry<std::string_view>> iterate() const { return files.entries; }

  // The global hashes followed by the page's own (none when the page has no
  // entry).
  std::vector<CspHashSource> csp_hashes(std::string_view page) const;
};

// Decodes exactly one brotli stream through 4096-byte steps; trailing bytes
// or any decoding error yield nothing, never a partial buffer.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream);

// The tables packed from the project's front-end directory when the program
// was built (defined in the generated source).
StoredFrontEnd stored_front_end_tables();

}  // namespace tessaline::lib
