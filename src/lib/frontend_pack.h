// Packing a front-end directory into the tables of StoredFrontEnd: every
// regular file brotli-compressed, a SHA-256 hash source for every ".js" file
// and every non-empty inline script of every ".html" page, and the
// SipHash-1-3 perfect-hash tables over the paths. The build-time generator
// writes the result as C++ source; tests pack fixtures directly.
//
// Packing touches only the caller's objects; distinct packs may run on
// distinct threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "src/lib/stored_frontend.h"

namespace tessaline::lib {

// A perfect-hash layout for a set of distinct keys: slot i of the table
// holds keys[order[i]].
struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> order;
};

// Tries a fixed sequence of table keys, so one set of paths always yields
// the same tables (reproducible builds).
Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string_view>& keys);

// The text between the opening and closing tag of every non-empty script
// element, unchanged, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + standard padded Base64 of SHA-256(bytes) + "'".
std::string csp_hash_source(std::string_view bytes);

// The packed tables, owning their bytes. view() refers into this object,
// so it must outlive every StoredFrontEnd taken from it; moving keeps the
// views valid (only vector buffers are referred to), copying is refused.
class PackedFrontEnd {
 public:
  PackedFrontEnd() = default;
  PackedFrontEnd(const PackedFrontEnd&) = delete;
  PackedFrontEnd& operator=(const PackedFrontEnd&) = delete;
  PackedFrontEnd(PackedFrontEnd&&) = default;
  PackedFrontEnd& operator=(PackedFrontEnd&&) = default;

  StoredFrontEnd view() const;

  // Source text of a translation unit that defines stored_front_end_tables()
  // over constant copies of these tables.
  std::string generated_source() const;

  std::size_t stored_bytes() const;
  std::size_t plain_bytes() const;

 private:
  friend Result<PackedFrontEnd> pack_front_end(const std::filesystem::path& directory);

  struct Page {
    std::string path;
    std::vector<std::string> hashes;
  };

  // Representation: each table in slot order. The *_entries vectors are
  // views over the string vectors, rebuilt by link() once those are final.
  std::uint64_t files_key_ = 0;
  std::vector<Displacement> files_displacements_;
  std::vector<std::string> paths_;
  std::vector<std::string> streams_;
  std::vector<std::size_t> plain_sizes_;
  std::vector<std::string> global_hash_texts_;
  std::uint64_t pages_key_ = 0;
  std::vector<Displacement> pages_displacements_;
  std::vector<Page> pages_;

  std::vector<PerfectHashEntry<std::string_view>> file_entries_;
  std::vector<CspHashSource> global_hashes_;
  std::vector<std::vector<CspHashSource>> page_sources_;
  std::vector<PerfectHashEntry<CspHashList>> page_entries_;

  void link();
};

// Reads every regular file under `directory` (a symbolic link anywhere in
// the tree is refused, so a planted link cannot pull an outside file into
// the program) and packs it.
Result<PackedFrontEnd> pack_front_end(const std::filesystem::path& directory);

}  // namespace tessaline::lib
